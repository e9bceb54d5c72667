// The page of tnmap view. It only asks and draws: what the file holds
// (api/file, api/values), a region of one value as cells to draw (api/cells,
// downsampled by tnmap) or as exact elements (api/elements). Addresses are
// relative to the page's own, which holds the token.
"use strict";

const LIST_PAGE = 200;
const TABLE_ROWS = 20;
const TABLE_COLS = 8;
const MARGIN = { left: 64, top: 8, right: 16, bottom: 36 };
const BAR = { gap: 24, width: 16, axis: 64 };

const state = { file: null, from: 1, chosen: null, mode: null, region: null, table: { row: 0, col: 0 } };
const $ = (id) => document.getElementById(id);

async function ask(path) {
  const response = await fetch(path, { cache: "no-store" });
  if (!response.ok) throw new Error(`${path.split("?")[0]}: ${(await response.text()).trim()}`);
  return response;
}
const askJson = async (path) => (await ask(path)).json();

function trouble(error) {
  $("trouble").hidden = false;
  $("trouble").textContent = String(error.message || error);
}

// ---- the page is open: said every few seconds, and when it goes ----

const pageId = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0")).join("");
function alive() { fetch(`api/alive?page=${pageId}`, { cache: "no-store" }).catch(() => {}); }
alive();
setInterval(alive, 5000);
addEventListener("pagehide", () => fetch(`api/closed?page=${pageId}`, { keepalive: true, cache: "no-store" }));

// ---- the file and its list of values ----

const plural = (n, one, many) => `${n.toLocaleString("en")} ${n === 1 ? one : many}`;

async function showFile() {
  const file = await askJson("api/file");
  state.file = file;
  document.title = `${file.name} — tnmap view`;
  $("title").textContent = file.name;
  const form = file.compound ? "compound file, stream \"Container 1\", " : "";
  $("facts").textContent = `${form}${file.version ? "version " + file.version : "no value file"}, ` +
    `${plural(file.bytes, "byte", "bytes")}: ${plural(file.values, "value", "values")}, read as a ${file.as}`;
  if (!file.complete && file.problem) {
    $("damage").hidden = false;
    $("damage").textContent = `${file.problem} (the values before it are listed)`;
  }
  const notes = file.events.map((e) => `offset ${e.offset}: ${e.text}`);
  if (file.bytes_after_end) notes.push(`${plural(file.bytes_after_end, "byte", "bytes")} after the end record, which no reader takes`);
  if (file.events_omitted) notes.push(`and ${plural(file.events_omitted, "more place", "more places")} where the load drops or changes a value`);
  if (notes.length) {
    $("file-events").hidden = false;
    for (const note of notes) $("file-events").append(Object.assign(document.createElement("li"), { textContent: note }));
  }
  document.querySelectorAll("#values .key").forEach((cell) => { cell.hidden = file.as !== "Map"; });
  await showList(1);
  if (file.values > 0) await choose(1);
}

function sizeText(v) { return `${v.rows}×${v.cols}`; }

async function showList(from) {
  const count = state.file.values;
  state.from = Math.max(1, Math.min(from, Math.max(1, count - LIST_PAGE + 1)));
  const page = await askJson(`api/values?from=${state.from}&count=${LIST_PAGE}`);
  const body = $("values").tBodies[0];
  body.replaceChildren();
  const isMap = state.file.as === "Map";
  for (const v of page.values) {
    const row = body.insertRow();
    row.className = "value";
    row.dataset.index = v.index;
    const cells = [v.index, isMap ? (v.unnamed ? "(no name: the empty key)" : JSON.stringify(v.key)) : null, v.type,
      sizeText(v), v.bytes, v.offset];
    cells.forEach((text, i) => {
      if (text === null) return;
      const cell = row.insertCell();
      cell.textContent = text;
      if (i === 1) cell.className = "key";
    });
    if (v.index === state.chosen?.index) row.classList.add("chosen");
    row.addEventListener("click", () => choose(v.index));
    if (v.events.length) {
      row.classList.add("marked");
      for (const text of v.events) {
        const note = body.insertRow();
        note.className = "event";
        const cell = note.insertCell();
        cell.colSpan = isMap ? 6 : 5;
        cell.textContent = text;
      }
    }
    v.row = row;
  }
  state.listed = page.values;
  const last = state.from + page.values.length - 1;
  $("list-range").textContent = count ? `values ${state.from}–${last} of ${count.toLocaleString("en")}` : "no values";
  $("list-back").disabled = state.from <= 1;
  $("list-next").disabled = last >= count;
}

$("list-back").addEventListener("click", () => showList(state.from - LIST_PAGE).catch(trouble));
$("list-next").addEventListener("click", () => showList(state.from + LIST_PAGE).catch(trouble));
// A value by its index: its page of the list, and the value.
$("list-go").addEventListener("change", async () => {
  const index = Math.trunc(Number($("list-go").value));
  if (!(index >= 1 && index <= state.file.values)) return;
  try {
    await showList(Math.floor((index - 1) / LIST_PAGE) * LIST_PAGE + 1);
    await choose(index);
  } catch (error) { trouble(error); }
});

// ---- one value ----

function modesOf(v) {
  if (v.rows === 0 || v.cols === 0) return [];
  if (v.type === "string") return ["table"];
  if (v.rows * v.cols === 1) return ["table"];
  if (v.rows === 1 || v.cols === 1) return ["line", "table"];
  return ["heat map", "table"];
}

async function choose(index) {
  const v = state.listed.find((x) => x.index === index) ||
    (await askJson(`api/values?from=${index}&count=1`)).values[0];
  state.chosen = v;
  state.region = { row: 0, col: 0, rows: v.rows, cols: v.cols };
  state.table = { row: 0, col: 0 };
  document.querySelectorAll("#values tr.chosen").forEach((r) => r.classList.remove("chosen"));
  document.querySelector(`#values tr[data-index="${index}"]`)?.classList.add("chosen");
  const name = state.file.as === "Map" ? `${JSON.stringify(v.key)} (value ${v.index})` : `value ${v.index}`;
  $("value-title").textContent = `${name}: ${v.type} ${sizeText(v)}`;
  $("part-choice").hidden = v.type !== "complex";
  const modes = modesOf(v);
  $("modes").replaceChildren(...modes.map((mode) => {
    const button = Object.assign(document.createElement("button"), { type: "button", textContent: mode, className: "mode" });
    button.addEventListener("click", () => show(mode).catch(trouble));
    return button;
  }));
  if (!modes.length) {
    $("drawing").hidden = $("table-view").hidden = true;
    $("view").dataset.drawn = `empty:${index}`;
    $("region").textContent = "empty";
    return;
  }
  await show(modes[0]);
}

async function show(mode) {
  state.mode = mode;
  $("trouble").hidden = true;
  for (const b of $("modes").children) b.setAttribute("aria-pressed", String(b.textContent === mode));
  $("drawing").hidden = mode === "table";
  $("table-view").hidden = mode !== "table";
  if (mode === "table") return showTable();
  return mode === "line" ? drawLine() : drawHeat();
}

$("part").addEventListener("change", () => show(state.mode).catch(trouble));
$("unzoom").addEventListener("click", () => {
  const v = state.chosen;
  state.region = { row: 0, col: 0, rows: v.rows, cols: v.cols };
  show(state.mode).catch(trouble);
});

function regionText(r) {
  const v = state.chosen;
  $("unzoom").hidden = r.rows === v.rows && r.cols === v.cols;
  return `rows ${r.row + 1}–${r.row + r.rows}, columns ${r.col + 1}–${r.col + r.cols}`;
}

function regionQuery(r) { return `value=${state.chosen.index}&row=${r.row}&col=${r.col}&rows=${r.rows}&cols=${r.cols}`; }

// The plot's size in CSS pixels: what the window leaves, within bounds.
function plotSize() {
  const width = Math.max(200, Math.min(1200, $("view").clientWidth - 40 - MARGIN.left - MARGIN.right - BAR.gap - BAR.width - BAR.axis));
  const height = Math.max(160, Math.min(800, innerHeight - 260));
  return { width: Math.floor(width), height: Math.floor(height) };
}

// The exact element at (row, col), counted from 0, under the pointer.
let pointed = null;
let pointing = 0;
function point(row, col) {
  const key = `${row},${col}`;
  if (key === pointed) return;
  pointed = key;
  const asked = ++pointing;
  setTimeout(async () => {
    if (asked !== pointing) return;
    try {
      const answer = await askJson(`api/elements?value=${state.chosen.index}&row=${row}&col=${col}&rows=1&cols=1&text=200`);
      if (asked === pointing) $("pointer").textContent = `(${row + 1}, ${col + 1}): ${answer.cells[0][0]}`;
    } catch (error) { trouble(error); }
  }, 40);
}

function cellsOf(response) {
  const [rows, cols] = response.headers.get("X-Cells").split("x").map(Number);
  return response.arrayBuffer().then((bytes) => ({ rows, cols, data: new Float64Array(bytes) }));
}

// Lays out the drawing: the plot's canvas at width x height pixels of its
// own, shown at the plot's size, and the axes around it.
function layout(pixels, size, withBar) {
  const canvas = $("plot");
  canvas.width = pixels.width;
  canvas.height = pixels.height;
  canvas.style.left = `${MARGIN.left}px`;
  canvas.style.top = `${MARGIN.top}px`;
  canvas.style.width = `${size.width}px`;
  canvas.style.height = `${size.height}px`;
  const total = MARGIN.left + size.width + MARGIN.right + (withBar ? BAR.gap + BAR.width + BAR.axis : 0);
  $("drawing").style.width = `${total}px`;
  $("drawing").style.height = `${MARGIN.top + size.height + MARGIN.bottom}px`;
  const svg = d3.select("#axes").attr("width", total).attr("height", MARGIN.top + size.height + MARGIN.bottom);
  svg.selectAll("*").remove();
  $("colour-bar").hidden = $("colour-axis").hidden = !withBar;
  return svg;
}

function finiteExtent(values) {
  let low = Infinity, high = -Infinity;
  for (const x of values) if (Number.isFinite(x)) { if (x < low) low = x; if (x > high) high = x; }
  if (low > high) return [0, 1];
  return low === high ? [low - 0.5, high + 0.5] : [low, high];
}

// A real matrix (or a part of a complex one) as a heat map: a canvas pixel
// a cell, coloured by the cell's mean on one scale, with its colour bar.
async function drawHeat() {
  const r = state.region;
  const size = plotSize();
  const part = $("part").value;
  const w = Math.min(r.cols, size.width);
  const h = Math.min(r.rows, size.height);
  const cells = await cellsOf(await ask(`api/cells?${regionQuery(r)}&w=${w}&h=${h}&stat=mean&part=${part}`));
  const svg = layout({ width: cells.cols, height: cells.rows }, size, true);
  const extent = finiteExtent(cells.data);
  const colour = d3.scaleSequential(d3.interpolateViridis).domain(extent);
  const context = $("plot").getContext("2d");
  const image = context.createImageData(cells.cols, cells.rows);
  for (let i = 0; i < cells.data.length; ++i) {
    const x = cells.data[i];
    // NaN grey; the infinities at the ends of the scale.
    const c = Number.isNaN(x) ? { r: 128, g: 128, b: 128 } : d3.rgb(colour(Math.max(extent[0], Math.min(extent[1], x))));
    image.data.set([c.r, c.g, c.b, 255], 4 * i);
  }
  context.putImageData(image, 0, 0);
  // Axes in element numbers (from 1), each element's middle at its number.
  const xScale = d3.scaleLinear().domain([r.col + 0.5, r.col + r.cols + 0.5]).range([0, size.width]);
  const yScale = d3.scaleLinear().domain([r.row + 0.5, r.row + r.rows + 0.5]).range([0, size.height]);
  const integer = (axis, n) => axis.ticks(Math.min(n, 8)).tickFormat(d3.format("d"));
  svg.append("g").attr("transform", `translate(${MARGIN.left},${MARGIN.top + size.height})`)
    .call(integer(d3.axisBottom(xScale), r.cols)).selectAll(".tick").filter((d) => !Number.isInteger(d)).remove();
  svg.append("g").attr("transform", `translate(${MARGIN.left},${MARGIN.top})`)
    .call(integer(d3.axisLeft(yScale), r.rows)).selectAll(".tick").filter((d) => !Number.isInteger(d)).remove();
  drawColourBar(colour, extent, size);
  const plot = svg.append("g").attr("transform", `translate(${MARGIN.left},${MARGIN.top})`);
  const clamp = (n, low, high) => Math.max(low, Math.min(high, n));
  // The element (row, col), from 0, under a point of the plot.
  const toElement = (px, py) => [clamp(Math.round(yScale.invert(py)), r.row + 1, r.row + r.rows) - 1,
    clamp(Math.round(xScale.invert(px)), r.col + 1, r.col + r.cols) - 1];
  const brush = d3.brush().extent([[0, 0], [size.width, size.height]]).on("end", (event) => {
    if (!event.selection) return;
    const [[x0, y0], [x1, y1]] = event.selection;
    const [row0, col0] = toElement(x0, y0);
    const [row1, col1] = toElement(x1, y1);
    state.region = { row: row0, col: col0, rows: row1 - row0 + 1, cols: col1 - col0 + 1 };
    drawHeat().catch(trouble);
  });
  plot.append("g").attr("class", "brush").call(brush)
    .on("mousemove", (event) => {
      const [row, col] = toElement(...d3.pointer(event));
      point(row, col);
    });
  $("region").textContent = regionText(r) + (cells.rows < r.rows || cells.cols < r.cols
    ? ` in ${cells.rows}×${cells.cols} cells, each the mean of its elements` : "");
  $("view").dataset.drawn = `heat:${state.chosen.index}`;
}

function drawColourBar(colour, extent, size) {
  const bar = $("colour-bar");
  const left = MARGIN.left + size.width + BAR.gap;
  bar.width = 1;
  bar.height = 256;
  bar.style.left = `${left}px`;
  bar.style.top = `${MARGIN.top}px`;
  bar.style.width = `${BAR.width}px`;
  bar.style.height = `${size.height}px`;
  const context = bar.getContext("2d");
  for (let i = 0; i < 256; ++i) {
    context.fillStyle = colour(extent[1] - (i + 0.5) / 256 * (extent[1] - extent[0]));
    context.fillRect(0, i, 1, 1);
  }
  const scale = d3.scaleLinear().domain(extent).range([size.height, 0]);
  d3.select("#axes").append("g").attr("transform", `translate(${left + BAR.width},${MARGIN.top})`)
    .call(d3.axisRight(scale).ticks(6));
}

// A vector as a line: a canvas pixel column a cell, drawn from the least to
// the greatest element of its cell (one element a cell: the line itself).
async function drawLine() {
  const v = state.chosen;
  const r = state.region;
  const size = plotSize();
  const along = v.rows === 1 ? "cols" : "rows";
  const n = r[along];
  const first = along === "cols" ? r.col : r.row;
  const bins = Math.min(n, size.width);
  const shape = along === "cols" ? `w=${bins}&h=1` : `w=1&h=${bins}`;
  const cells = await cellsOf(await ask(`api/cells?${regionQuery(r)}&${shape}&stat=minmax&part=${$("part").value}`));
  const svg = layout({ width: size.width, height: size.height }, size, false);
  const extent = finiteExtent(cells.data);
  const xScale = d3.scaleLinear().domain([first + 1, first + n]).range([0, size.width - 1]);
  const yScale = d3.scaleLinear().domain(extent).nice().range([size.height - 1, 0]);
  const count = cells.data.length / 2;
  const context = $("plot").getContext("2d");
  context.clearRect(0, 0, size.width, size.height);
  context.strokeStyle = "#1f5fbf";
  context.lineWidth = 1.5;
  context.beginPath();
  let drawing = false;
  for (let i = 0; i < count; ++i) {
    const low = cells.data[2 * i], high = cells.data[2 * i + 1];
    if (Number.isNaN(low)) { drawing = false; continue; }
    // The middle element of the cell, on the element axis.
    const x = xScale(first + 1 + (count === n ? i : (i + 0.5) * n / count - 0.5));
    const clamp = (y) => Math.max(extent[0], Math.min(extent[1], y));
    if (!drawing) context.moveTo(x, yScale(clamp(high)));
    context.lineTo(x, yScale(clamp(high)));
    context.lineTo(x, yScale(clamp(low)));
    drawing = true;
  }
  if (count === 1) context.fillRect(xScale(first + 1) - 1, yScale(cells.data[0]) - 1, 3, 3);
  context.stroke();
  svg.append("g").attr("transform", `translate(${MARGIN.left},${MARGIN.top + size.height})`)
    .call(d3.axisBottom(xScale).ticks(8).tickFormat(d3.format("d")))
    .selectAll(".tick").filter((d) => !Number.isInteger(d)).remove();
  svg.append("g").attr("transform", `translate(${MARGIN.left},${MARGIN.top})`).call(d3.axisLeft(yScale).ticks(6));
  const plot = svg.append("g").attr("transform", `translate(${MARGIN.left},${MARGIN.top})`);
  const toElement = (px) => Math.min(first + n, Math.max(first + 1, Math.round(xScale.invert(px))));
  const brush = d3.brushX().extent([[0, 0], [size.width, size.height]]).on("end", (event) => {
    if (!event.selection) return;
    const lo = toElement(event.selection[0]) - 1, hi = toElement(event.selection[1]);
    state.region = along === "cols" ? { ...r, col: lo, cols: Math.max(1, hi - lo) } : { ...r, row: lo, rows: Math.max(1, hi - lo) };
    drawLine().catch(trouble);
  });
  plot.append("g").attr("class", "brush").call(brush).on("mousemove", (event) => {
    const k = toElement(d3.pointer(event)[0]) - 1;
    along === "cols" ? point(0, k) : point(k, 0);
  });
  $("region").textContent = regionText(r) + (count < n ? ` in ${count} cells, each from its least to its greatest element` : "");
  $("view").dataset.drawn = `line:${v.index}`;
}

// Any value as a table of its elements, a page at a time.
async function showTable() {
  const v = state.chosen;
  const t = state.table;
  const rows = Math.min(TABLE_ROWS, v.rows - t.row);
  const cols = Math.min(TABLE_COLS, v.cols - t.col);
  const answer = await askJson(`api/elements?value=${v.index}&row=${t.row}&col=${t.col}&rows=${rows}&cols=${cols}&text=200`);
  const table = $("elements");
  table.replaceChildren();
  table.className = v.type === "string" ? "strings" : "";
  const head = table.createTHead().insertRow();
  head.append(document.createElement("th"));
  for (let c = 0; c < cols; ++c) head.append(Object.assign(document.createElement("th"), { textContent: t.col + c + 1 }));
  const body = table.createTBody();
  answer.cells.forEach((line, i) => {
    const row = body.insertRow();
    row.append(Object.assign(document.createElement("th"), { textContent: t.row + i + 1 }));
    for (const text of line) row.insertCell().textContent = text;
  });
  $("table-range").textContent = `rows ${t.row + 1}–${t.row + rows} of ${v.rows}, columns ${t.col + 1}–${t.col + cols} of ${v.cols}`;
  $("table-up").disabled = t.row === 0;
  $("table-left").disabled = t.col === 0;
  $("table-down").disabled = t.row + rows >= v.rows;
  $("table-right").disabled = t.col + cols >= v.cols;
  $("region").textContent = "";
  $("unzoom").hidden = true;
  $("view").dataset.drawn = `table:${v.index}`;
}

function turn(rows, cols) {
  const v = state.chosen;
  state.table.row = Math.max(0, Math.min(state.table.row + rows, v.rows - 1));
  state.table.col = Math.max(0, Math.min(state.table.col + cols, v.cols - 1));
  showTable().catch(trouble);
}
$("table-up").addEventListener("click", () => turn(-TABLE_ROWS, 0));
$("table-down").addEventListener("click", () => turn(TABLE_ROWS, 0));
$("table-left").addEventListener("click", () => turn(0, -TABLE_COLS));
$("table-right").addEventListener("click", () => turn(0, TABLE_COLS));

showFile().catch(trouble);
