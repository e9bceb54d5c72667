/* The common records of a version-3 stream, read in C: real and complex
 * matrices, string matrices, name records (in a Map) and second headers
 * skipped by their length. It stops at the end record, and at any record it
 * leaves to the Python reader (_read.py): one that is damaged or cut, a name
 * record in a Container, a record that is an event of the read (a record
 * skipped, a value that replaces another, a name with a zero byte or not
 * UTF-8), a large run to be read from the file, or anything else out of the
 * ordinary. That reader then takes that one record, with the same rules,
 * raises the error where there is one and reports the event; so every rule of
 * a damaged file and every event lives in one place.
 *
 * It also indexes the value records of a stream for tnmap.open (RecordIndex:
 * their positions, and a Map's keys by their hashes), and writes: the
 * records of the values of a save (encode), and their bytes to a file
 * (write_fd), a C-order matrix by columns through a blocked transpose; or
 * both at once into a new file (save_fd), each record written as it is made. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <stdint.h>
#include <string.h>

#include "_format.h"

#if NPY_BYTE_ORDER != NPY_LITTLE_ENDIAN
#error "elements are taken as their memory image, which must be little-endian"
#endif


static uint32_t U16(const unsigned char* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }

static uint32_t U32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* What reading one record gave. */
typedef enum { kTaken, kLeft, kEnd, kFailed } Outcome;

/* An array made whose elements are still to be copied in: n bytes from
 * position `from` of the stream into target, its storage. It holds a
 * reference to the array, which a Map may drop meanwhile (a key that holds
 * a value already). */
typedef struct {
  PyObject* array;
  unsigned char* target;
  Py_ssize_t from;
  size_t n;
} PendingCopy;

typedef struct {
  PyObject* view;        /* the memoryview: the base of arrays that are views */
  const unsigned char* bytes;
  Py_ssize_t size;
  int read_only;
  int as_map;
  int copies;
  int squeeze;
  int index;            /* the offsets of the value records, not the values */
  int fd;               /* the file whose bytes from offset 0 the stream is, read with pread (-1: none) */
  int named;            /* a name record was read */
  PendingCopy* pending; /* the arrays of this call whose elements are copied in without the GIL (CopyPending) */
  Py_ssize_t pending_count, pending_room;
  PyObject* block;      /* the array of bytes whose storage holds runs of this call (NULL: none; BlockRoom) */
  unsigned char* block_at;  /* its part not taken yet */
  size_t block_left;
} Walk;

static PyObject* empty_text;  /* "" */

/* Runs of elements from this size on are copied into their arrays without
 * the GIL, all of one call's at once (CopyPending): one wait for the GIL a
 * call, not one a run. */
static const size_t kCopyUnlockedBytes = (size_t)1 << 16;

static int QueueCopy(Walk* walk, PyObject* array, unsigned char* target, Py_ssize_t from, size_t n) {
  if (walk->pending_count == walk->pending_room) {
    const Py_ssize_t room = walk->pending_room ? 2 * walk->pending_room : 64;
    PendingCopy* pending = PyMem_Realloc(walk->pending, (size_t)room * sizeof(PendingCopy));
    if (!pending) {
      PyErr_NoMemory();
      return -1;
    }
    walk->pending = pending;
    walk->pending_room = room;
  }
  Py_INCREF(array);
  walk->pending[walk->pending_count++] = (PendingCopy){array, target, from, n};
  return 0;
}

#ifndef _WIN32
#include <errno.h>
#include <unistd.h>

/* The bytes of the file at offset read into target, up to n: how many were read. */
static size_t ReadAt(int fd, unsigned char* target, size_t n, Py_ssize_t offset) {
  size_t done = 0;
  while (done < n) {
    const size_t ask = n - done > ((size_t)1 << 30) ? ((size_t)1 << 30) : n - done;
    const ssize_t got = pread(fd, target + done, ask, (off_t)(offset + (Py_ssize_t)done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += (size_t)got;
  }
  return done;
}
#endif

/* The elements of the pending copies copied in, without the GIL (no other
 * thread has the arrays yet; the caller's buffer keeps the bytes): read from
 * the file where there is one, which leaves the map's pages untouched, and
 * from the stream's bytes for what a read does not give. */
static void CopyPending(Walk* walk) {
  if (!walk->pending_count) return;
  const PendingCopy* pending = walk->pending;
  const Py_ssize_t count = walk->pending_count;
  const unsigned char* bytes = walk->bytes;
  const int fd = walk->fd;
  Py_BEGIN_ALLOW_THREADS
  for (Py_ssize_t i = 0; i < count; ++i) {
    size_t done = 0;
#ifndef _WIN32
    if (fd >= 0) done = ReadAt(fd, pending[i].target, pending[i].n, pending[i].from);
#else
    (void)fd;
#endif
    if (done < pending[i].n) memcpy(pending[i].target + done, bytes + pending[i].from + done, pending[i].n - done);
  }
  Py_END_ALLOW_THREADS
  for (Py_ssize_t i = 0; i < count; ++i) Py_DECREF(pending[i].array);
  walk->pending_count = 0;
}

/* Runs from kCopyUnlockedBytes up to this size share blocks of up to
 * kBlockBytes: one allocation of many pages for a stretch of such runs, not
 * one of a few pages a run, each of which faults in its pages one by one
 * (a larger run is an allocation of many pages itself). */
static const size_t kBlockRunBytes = (size_t)1 << 20;
static const size_t kBlockBytes = (size_t)8 << 20;
/* The records looked at ahead for a block, at most: a call that stops at
 * its first record (a key that comes again) looks at no more than these. */
enum { kBlockLookAhead = 4096 };

static int InBlock(size_t nbytes) { return nbytes >= kCopyUnlockedBytes && nbytes < kBlockRunBytes; }

/* The bytes a run takes of a block: each begins 16-aligned, as storage of
 * its own would. */
static size_t BlockSpan(size_t nbytes) { return (nbytes + 15) & ~(size_t)15; }

/* The record head (tag, then length, each with its escapes) at *at: 1 with
 * *at moved past it, 0 where the bytes end inside it. */
static inline int RecordHead(const unsigned char* p, Py_ssize_t size, Py_ssize_t* at, uint32_t* tag, uint64_t* length) {
  Py_ssize_t i = *at;
  if (i >= size) return 0;
  uint32_t t = p[i++];
  if (t == kByteEscape) {
    if (size - i < 2) return 0;
    t = U16(p + i);
    i += 2;
  }
  if (i >= size) return 0;
  uint64_t n = p[i++];
  if (n == kByteEscape) {
    if (size - i < 2) return 0;
    n = U16(p + i);
    i += 2;
    if (n == kWordEscape) {
      if (size - i < 4) return 0;
      n = U32(p + i);
      i += 4;
    }
  }
  *at = i;
  *tag = t;
  *length = n;
  return 1;
}

/* The bytes of the runs for a block in the records from pos on, as many as
 * fit within limit: up to the first record that is not a real or complex
 * matrix, a name (in a Map) or a header, or kBlockLookAhead records. */
static size_t BlockRuns(const Walk* walk, Py_ssize_t pos, size_t limit) {
  const unsigned char* p = walk->bytes;
  const Py_ssize_t size = walk->size;
  size_t total = 0;
  for (int looked = 0; looked < kBlockLookAhead; ++looked) {
    Py_ssize_t at = pos;
    uint32_t tag;
    uint64_t length;
    if (!RecordHead(p, size, &at, &tag, &length)) break;
    if (tag == TAG_REAL_MATRIX || tag == TAG_COMPLEX_MATRIX) {
      if (size - at < 8) break;
      const uint64_t rows = U32(p + at), cols = U32(p + at + 4);
      if (rows > kHostLimit || cols > kHostLimit || rows * cols > kHostLimit) break;
      const uint64_t nbytes = rows * cols * (tag == TAG_REAL_MATRIX ? kRealElementBytes : kComplexElementBytes);
      if (nbytes > (uint64_t)(size - at - 8)) break;
      if (InBlock((size_t)nbytes)) {
        const size_t span = BlockSpan((size_t)nbytes);
        if (span > limit - total) break;
        total += span;
      }
      pos = at + 8 + (Py_ssize_t)nbytes;
    } else if ((tag == TAG_NAME && walk->as_map) || tag == TAG_HEADER) {
      if (length > (uint64_t)(size - at)) break;
      pos = at + (Py_ssize_t)length;
    } else {
      break;
    }
  }
  return total;
}

/* Room in a block for the run of nbytes at data (InBlock): the rest of the
 * current block, or a new one sized for the runs that follow; 0 where none
 * follows (the run has storage of its own), -1 on failure. */
static int BlockRoom(Walk* walk, const unsigned char* data, size_t nbytes) {
  const size_t span = BlockSpan(nbytes);
  if (span <= walk->block_left) return 1;
  const size_t after = BlockRuns(walk, data + nbytes - walk->bytes, kBlockBytes - span);
  if (!after) return 0;
  npy_intp n = (npy_intp)(span + after);
  PyObject* block = PyArray_SimpleNew(1, &n, NPY_UINT8);
  if (!block) return -1;
  Py_XSETREF(walk->block, block);  /* the arrays made in the last one hold it */
  walk->block_at = (unsigned char*)PyArray_DATA((PyArrayObject*)block);
  walk->block_left = (size_t)n;
  return 1;
}

/* A real or complex matrix of rows x cols from the count * item_size bytes at
 * data: a copy in its own storage or in a block, or a view on the stream's
 * bytes. */
static PyObject* RunMatrix(Walk* walk, int type, npy_intp rows, npy_intp cols, const unsigned char* data,
                           size_t nbytes) {
  npy_intp dims[2] = {rows, cols};
  if (walk->squeeze && rows == 1 && cols == 1) {
    double parts[2];
    memcpy(parts, data, nbytes);
    return type == NPY_FLOAT64 ? PyFloat_FromDouble(parts[0]) : PyComplex_FromDoubles(parts[0], parts[1]);
  }
  const int in_block = walk->copies && InBlock(nbytes) ? BlockRoom(walk, data, nbytes) : 0;
  if (in_block < 0) return NULL;
  if (in_block) {  /* a view on the next part of the block */
    unsigned char* target = walk->block_at;
    PyObject* array = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(type), 2, dims, NULL, target,
                                           NPY_ARRAY_F_CONTIGUOUS | NPY_ARRAY_WRITEABLE, NULL);
    if (!array) return NULL;
    Py_INCREF(walk->block);
    if (PyArray_SetBaseObject((PyArrayObject*)array, walk->block) < 0 ||
        QueueCopy(walk, array, target, data - walk->bytes, nbytes) < 0) {
      Py_DECREF(array);
      return NULL;
    }
    walk->block_at += BlockSpan(nbytes);
    walk->block_left -= BlockSpan(nbytes);
    return array;
  }
  if (walk->copies || nbytes == 0) {
    PyObject* array = PyArray_New(&PyArray_Type, 2, dims, type, NULL, NULL, 0, 1, NULL);
    if (!array) return NULL;
    if (nbytes >= kCopyUnlockedBytes) {
      if (QueueCopy(walk, array, (unsigned char*)PyArray_DATA((PyArrayObject*)array), data - walk->bytes, nbytes) < 0) {
        Py_DECREF(array);
        return NULL;
      }
    } else if (nbytes > 0) {
      memcpy(PyArray_DATA((PyArrayObject*)array), data, nbytes);
    }
    if (walk->read_only) PyArray_CLEARFLAGS((PyArrayObject*)array, NPY_ARRAY_WRITEABLE);
    return array;
  }
  int flags = NPY_ARRAY_F_CONTIGUOUS | (walk->read_only ? 0 : NPY_ARRAY_WRITEABLE);
  PyObject* array = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(type), 2, dims, NULL, (void*)data,
                                         flags, NULL);
  if (!array) return NULL;
  Py_INCREF(walk->view);
  if (PyArray_SetBaseObject((PyArrayObject*)array, walk->view) < 0) {
    Py_DECREF(array);
    return NULL;
  }
  return array;
}

/* One string element of n bytes: "" for none, bytes for an odd count, else
 * the UTF-16 text with its code units as they are. */
static PyObject* StringElement(const unsigned char* data, uint32_t n) {
  if (n == 0) {
    Py_INCREF(empty_text);
    return empty_text;
  }
  if (n & 1) return PyBytes_FromStringAndSize((const char*)data, n);
  int byte_order = -1;
  return PyUnicode_DecodeUTF16((const char*)data, n, "surrogatepass", &byte_order);
}

/* A string matrix whose elements begin at pos; *end gets the position after
 * it. Null with *left set when the record is left to the Python reader. */
static PyObject* StringMatrix(const Walk* walk, npy_intp rows, npy_intp cols, Py_ssize_t pos, Py_ssize_t* end,
                              int* left) {
  const npy_intp count = rows * cols;
  /* Walk the element counts first: a count the file does not hold is never
   * allocated. */
  Py_ssize_t at = pos;
  for (npy_intp i = 0; i < count; ++i) {
    if (walk->size - at < 4) {
      *left = 1;
      return NULL;
    }
    const uint32_t n = U32(walk->bytes + at);
    at += 4;
    if ((uint64_t)n > (uint64_t)(walk->size - at)) {
      *left = 1;
      return NULL;
    }
    at += n;
  }
  *end = at;
  if (walk->index) return PyLong_FromSsize_t(0);  /* no value: the caller stores the offset */
  if (walk->squeeze && count == 1) return StringElement(walk->bytes + pos + 4, U32(walk->bytes + pos));
  npy_intp dims[2] = {rows, cols};
  PyObject* array = PyArray_New(&PyArray_Type, 2, dims, NPY_OBJECT, NULL, NULL, 0, 1, NULL);
  if (!array) return NULL;
  PyObject** elements = (PyObject**)PyArray_DATA((PyArrayObject*)array);
  for (npy_intp i = 0; i < count; ++i) {
    const uint32_t n = U32(walk->bytes + pos);
    PyObject* element = StringElement(walk->bytes + pos + 4, n);
    if (!element) {
      Py_DECREF(array);
      return NULL;
    }
    Py_XSETREF(elements[i], element);  /* in column order, as the array's storage */
    pos += 4 + (Py_ssize_t)n;
  }
  return array;
}

/* The key of a name record whose prefix is at pos; *end gets the position
 * after what was read. Null with *left set when left to the Python reader. */
static PyObject* Name(const Walk* walk, Py_ssize_t pos, Py_ssize_t* end, int* left) {
  const unsigned char* p = walk->bytes;
  if (pos >= walk->size) goto leave;
  uint64_t n = p[pos++];
  if (n == kByteEscape) {
    if (walk->size - pos < 2) goto leave;
    n = U16(p + pos);
    pos += 2;
    if (n == kNamePrefixInvalid) goto leave;  /* no length: an event */
    if (n == kWordEscape) {
      if (walk->size - pos < 4) goto leave;
      n = U32(p + pos);
      pos += 4;
      if (n == kTextLengthInvalid) goto leave;
    }
  }
  if (n > (uint64_t)(walk->size - pos)) goto leave;
  if (memchr(p + pos, 0, (size_t)n)) goto leave;  /* an event: the name is cut at its zero byte */
  PyObject* key = PyUnicode_DecodeUTF8((const char*)p + pos, (Py_ssize_t)n, NULL);
  if (!key && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {  /* an event: not UTF-8 */
    PyErr_Clear();
    goto leave;
  }
  *end = pos + (Py_ssize_t)n;
  return key;
leave:
  *left = 1;
  return NULL;
}

/* Stores a value read (for an index, the offset of its record): appended to
 * the list (for an index, to the bytearray as an int64), or under the key in
 * the dict unless the key holds a value (1: the record is left, an event). */
static int Store(const Walk* walk, PyObject* values, PyObject* key, PyObject* value, Py_ssize_t at) {
  if (walk->index) {
    Py_DECREF(value);
    if (!walk->as_map) {
      const Py_ssize_t size = PyByteArray_GET_SIZE(values);
      if (PyByteArray_Resize(values, size + 8) < 0) return -1;
      int64_t offset = at;
      memcpy(PyByteArray_AS_STRING(values) + size, &offset, 8);
      return 0;
    }
    value = PyLong_FromSsize_t(at);
    if (!value) return -1;
  }
  int result;
  if (walk->as_map) {
    /* A key that holds a value keeps it: the dict does not grow. */
    const Py_ssize_t before = PyDict_GET_SIZE(values);
    result = PyDict_SetDefault(values, key, value) == NULL ? -1 : PyDict_GET_SIZE(values) == before ? 1 : 0;
  } else {
    result = PyList_Append(values, value);
  }
  Py_DECREF(value);
  return result;
}

/* Reads the record at *pos. kTaken moves *pos past it (and may replace *key);
 * kLeft and kFailed leave *pos at the record; kEnd moves past the end record. */
static Outcome Record(Walk* walk, Py_ssize_t* pos, PyObject** key, PyObject* values) {
  const unsigned char* p = walk->bytes;
  const Py_ssize_t size = walk->size;
  Py_ssize_t at = *pos;
  uint32_t tag;
  uint64_t length;
  if (!RecordHead(p, size, &at, &tag, &length)) return kLeft;
  switch (tag) {
    case TAG_REAL_MATRIX:
    case TAG_COMPLEX_MATRIX:
    case TAG_STRING_MATRIX:
    case TAG_STRING_MATRIX_ALT: {
      if (tag == TAG_STRING_MATRIX_ALT && walk->as_map) return kLeft;  /* skipped in a Map: an event */
      if (size - at < 8) return kLeft;
      const uint64_t rows = U32(p + at);
      const uint64_t cols = U32(p + at + 4);
      at += 8;
      if (rows > kHostLimit || cols > kHostLimit || rows * cols > kHostLimit) return kLeft;
      PyObject* value = NULL;
      if (tag == TAG_REAL_MATRIX || tag == TAG_COMPLEX_MATRIX) {
        const size_t item = tag == TAG_REAL_MATRIX ? kRealElementBytes : kComplexElementBytes;
        const uint64_t nbytes = rows * cols * item;
        if (nbytes > (uint64_t)(size - at)) return kLeft;
        value = walk->index ? PyLong_FromSsize_t(0) : RunMatrix(walk, tag == TAG_REAL_MATRIX ? NPY_FLOAT64 : NPY_COMPLEX128, (npy_intp)rows,
                          (npy_intp)cols, p + at, (size_t)nbytes);
        at += (Py_ssize_t)nbytes;
      } else {
        int left = 0;
        Py_ssize_t end = at;
        value = StringMatrix(walk, (npy_intp)rows, (npy_intp)cols, at, &end, &left);
        if (left) return kLeft;
        at = end;
      }
      if (!value) return kFailed;
      const int stored = Store(walk, values, *key, value, *pos);
      if (stored < 0) return kFailed;
      if (stored > 0) return kLeft;
      *pos = at;
      return kTaken;
    }
    case TAG_NAME: {
      if (!walk->as_map) return kLeft;  /* a Container skips it, or is to be read as a Map */
      int left = 0;
      Py_ssize_t end = at;
      PyObject* name = Name(walk, at, &end, &left);
      if (left) return kLeft;
      if (!name) return kFailed;
      Py_SETREF(*key, name);
      walk->named = 1;
      *pos = end;
      return kTaken;
    }
    case TAG_END:
      *pos = at;
      return kEnd;
    case TAG_HEADER:  /* holds no value: skipped, no event */
      if (length > (uint64_t)(size - at)) return kLeft;
      *pos = at + (Py_ssize_t)length;
      return kTaken;
    default:
      break;
  }
  return kLeft;  /* a record no reader takes: an event */
}

PyDoc_STRVAR(records_doc,
             "records(view, pos, as_map, copies, squeeze, values, key, index, fd) -> (pos, key, done, named)\n\n"
             "Reads the version-3 records from pos into values (a list, or a dict under the\n"
             "current key; with index the offsets of the value records, a Container's into a\n"
             "bytearray as int64) up to the end record (done) or to a record left to the\n"
             "caller; named: a name record was read. fd (-1: none) is the file whose bytes from\n"
             "offset 0 the view is: copies of large runs are read from it.");

static PyObject* records(PyObject* self, PyObject* args) {
  (void)self;
  PyObject* view;
  Py_ssize_t pos;
  int as_map, copies, squeeze, index, fd;
  PyObject* values;
  PyObject* key;
  if (!PyArg_ParseTuple(args, "O!npppOUpi", &PyMemoryView_Type, &view, &pos, &as_map, &copies, &squeeze, &values,
                        &key, &index, &fd))
    return NULL;
  if (as_map ? !PyDict_Check(values) : index ? !PyByteArray_Check(values) : !PyList_Check(values)) {
    PyErr_SetString(PyExc_TypeError,
                    "values must be a dict for a Map, a list for a Container and a bytearray for its index");
    return NULL;
  }
  /* Held while the call lasts, so that the bytes stay while runs are copied
   * without the GIL (a view with a buffer held cannot be released). */
  Py_buffer held;
  if (PyObject_GetBuffer(view, &held, PyBUF_FULL_RO) < 0) return NULL;
  const Py_buffer* buffer = &held;
  if (!PyBuffer_IsContiguous(buffer, 'C') || buffer->itemsize != 1 || pos < 0) {
    PyBuffer_Release(&held);
    PyErr_SetString(PyExc_ValueError, "view must be a contiguous view of bytes, and pos not negative");
    return NULL;
  }
  /* Copies are the caller's own; only views share the stream's read-only bytes. */
  Walk walk = {view, (const unsigned char*)buffer->buf, buffer->len, buffer->readonly && !copies, as_map, copies,
               squeeze, index, copies ? fd : -1, 0, NULL, 0, 0, NULL, NULL, 0};
  Py_INCREF(key);
  Outcome outcome = kTaken;
  while (outcome == kTaken) outcome = Record(&walk, &pos, &key, values);
  CopyPending(&walk);  /* also after a failure: no array made is left unfilled */
  PyMem_Free(walk.pending);
  Py_XDECREF(walk.block);  /* held on by the arrays made in it */
  PyBuffer_Release(&held);
  if (outcome == kFailed) {
    Py_DECREF(key);
    return NULL;
  }
  PyObject* result = Py_BuildValue("(nOOO)", pos, key, outcome == kEnd ? Py_True : Py_False,
                                   walk.named ? Py_True : Py_False);
  Py_DECREF(key);
  return result;
}



/* ---- the index of a file: where its values' records are (and a Map's keys) ---- */

/* tnmap.open() reads every record head and keeps the position of each value
 * record. Of a Container whose records come in long runs of one head (tag,
 * length and shape: most files of many small values), it keeps each run as
 * its first entry, first position and stride, and the array of positions is
 * written out only when asked for. Of a Map it keeps for each entry,
 * the position of its value record and how far before it its name's length
 * prefix is (12 bytes an entry), then a table of the keys' hashes (8 bytes a
 * slot, at most half of them taken); a key's text is made only when asked
 * for, and a lookup compares the UTF-8 bytes of the key asked for with the
 * name's bytes in the file. The scan takes only a stream read with no event:
 * at the first record that would be one (damage, a record skipped, a key
 * that holds a value already, a name with a zero byte or not UTF-8) it
 * stops, and the caller reads the file as before. */

/* Entries first to first + count - 1, whose value records begin at pos and
 * follow one another every stride bytes. */
struct Run {
  Py_ssize_t first, count, pos, stride;
};

typedef struct {
  PyObject_HEAD
  Py_buffer buffer;  /* the stream's bytes, held while the index lives */
  int has_buffer;
  int64_t* values;   /* each entry's value record position, but those of runs (room for capacity, as many as the
                      * stream can hold) */
  uint32_t* names;   /* how far before it its name prefix is (0: the empty key, before any name record;
                      * none until the first name record) */
  Py_ssize_t count, capacity;
  struct Run* runs;  /* runs of records of one head (in entry order), whose positions are not in values */
  Py_ssize_t run_count, run_room;
  uint64_t* slots;   /* the key's hash (KeyHash32) in the high half, entry + 1 in the low (0: a free slot) */
  Py_ssize_t inserted; /* the entries in the table */
  size_t slot_count; /* a power of two, at least twice count */
  Py_ssize_t pos;    /* where the scan goes on */
  Py_ssize_t key;    /* the name prefix position of the current key (-1: the empty key) */
  int kind;          /* 0 a Map or a Container as the records say, 1 a Map, 2 a Container */
  int named;
  int state;         /* 0 scanning, 1 read up to the end record, 2 left to the caller */
} RecordIndex;

#if defined(__linux__)
#include <sys/mman.h>
#endif
static const size_t kHugePage = (size_t)2 << 20;

#if defined(__GNUC__)
#define PREFETCH(address) __builtin_prefetch(address)
#else
#define PREFETCH(address) ((void)(address))
#endif

/* Makes the compiler take the value of the variable x as unknown. The scan
 * keeps the next record's position a sum of the length byte read, not of
 * the equal value that the checks compute from the shape (two more loads
 * and multiplications, which the next record's reads would wait for):
 * 2.5 ms, not 4.5 ms, for 10^6 records of two shapes in turn. */
#if defined(__GNUC__)
#define OPAQUE(x) __asm__("" : "+r"(x))
#else
#define OPAQUE(x) ((void)0)
#endif

/* Whether the n bytes at s are a key as the C reader takes it: no zero byte
 * (the key would be cut there, an event), and UTF-8 that Python's strict
 * decoder takes (no surrogates, no overlong forms, nothing past U+10FFFF). */
static int PlainKey(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    if (c < 0x80) {
      if (!c) return 0;
      ++i;
      continue;
    }
    size_t more;
    if (c >= 0xC2 && c <= 0xDF) more = 1;
    else if (c >= 0xE0 && c <= 0xEF) more = 2;
    else if (c >= 0xF0 && c <= 0xF4) more = 3;
    else return 0;
    if (n - i - 1 < more) return 0;
    const unsigned c1 = s[i + 1];
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
      return 0;
    for (size_t k = 1; k <= more; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return 0;
    i += more + 1;
  }
  return 1;
}

/* The text of the name whose length prefix is at pos: 1 with *text and *n, 0
 * where it is cut short or states no length. */
static int NameText(const unsigned char* p, Py_ssize_t size, Py_ssize_t pos, Py_ssize_t* text, uint64_t* n) {
  if (pos >= size) return 0;
  uint64_t length = p[pos++];
  if (length == kByteEscape) {
    if (size - pos < 2) return 0;
    length = U16(p + pos);
    pos += 2;
    if (length == kNamePrefixInvalid) return 0;
    if (length == kWordEscape) {
      if (size - pos < 4) return 0;
      length = U32(p + pos);
      pos += 4;
      if (length == kTextLengthInvalid) return 0;
    }
  }
  if (length > (uint64_t)(size - pos)) return 0;
  *text = pos;
  *n = length;
  return 1;
}

static inline uint64_t KeyHash(const unsigned char* s, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15u ^ n;
  uint64_t word;
  for (; n >= 8; s += 8, n -= 8) {
    memcpy(&word, s, 8);
    h = (h ^ word) * 0xff51afd7ed558ccdu;
    h ^= h >> 32;
  }
  word = 0;
  for (size_t i = 0; i < n; ++i) word |= (uint64_t)s[i] << 8 * i;
  h = (h ^ word) * 0xc4ceb9fe1a85ec53u;
  h ^= h >> 29;
  h *= 0xff51afd7ed558ccdu;
  return h ^ (h >> 32);
}

/* Runs of records shorter than this are written out as positions; a run is
 * looked for after a streak of this many records of one head. */
enum { kRunLeast = 16, kStreak = 3 };

/* Keeps entries first to first + count - 1 as a run from pos; 0 where the
 * table of runs cannot grow (the caller then writes the positions). */
static int AddRun(RecordIndex* index, Py_ssize_t first, Py_ssize_t count, Py_ssize_t pos, Py_ssize_t stride) {
  if (index->run_count == index->run_room) {
    const Py_ssize_t room = index->run_room ? index->run_room * 2 : 16;
    struct Run* runs = realloc(index->runs, (size_t)room * sizeof(struct Run));
    if (!runs) return 0;
    index->runs = runs;
    index->run_room = room;
  }
  index->runs[index->run_count++] = (struct Run){first, count, pos, stride};
  return 1;
}

/* Writes the positions of the runs into values, which then holds every
 * entry's. */
static void FillRuns(RecordIndex* index) {
  for (Py_ssize_t r = 0; r < index->run_count; ++r) {
    const struct Run run = index->runs[r];
    for (Py_ssize_t k = 0; k < run.count; ++k) index->values[run.first + k] = run.pos + k * run.stride;
  }
  free(index->runs);
  index->runs = NULL;
  index->run_count = index->run_room = 0;
}

/* The position of entry i's value record. */
static int64_t EntryPosition(const RecordIndex* index, Py_ssize_t i) {
  Py_ssize_t low = 0, high = index->run_count;  /* the runs that begin at i or before: those below high */
  while (low < high) {
    const Py_ssize_t middle = low + (high - low) / 2;
    if (index->runs[middle].first <= i) low = middle + 1;
    else high = middle;
  }
  if (low > 0) {
    const struct Run* run = &index->runs[low - 1];
    if (i - run->first < run->count) return run->pos + (i - run->first) * run->stride;
  }
  return index->values[i];
}

/* The bytes of entry i's key (none for the empty key). A named entry's
 * position is in values: runs are kept only before the first name record. */
static void EntryKey(const RecordIndex* index, Py_ssize_t i, const unsigned char** text, size_t* n) {
  const unsigned char* p = index->buffer.buf;
  Py_ssize_t start = 0;
  uint64_t length = 0;
  if (index->names && index->names[i])
    NameText(p, index->buffer.len, (Py_ssize_t)(index->values[i] - index->names[i]), &start,
             &length);  /* checked by the scan */
  *text = p + start;
  *n = (size_t)length;
}

/* The slot of a key's bytes, of hash KeyHash32: the one that holds its
 * entry, or the free one where it would go. A slot holds its key's hash in
 * its high half, so that the table grows without the keys' bytes. */
static inline uint32_t KeyHash32(const unsigned char* s, size_t n) { return (uint32_t)(KeyHash(s, n) >> 32); }

static inline size_t FindSlot(const RecordIndex* index, const unsigned char* key, size_t n, uint32_t hash) {
  const size_t mask = index->slot_count - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint64_t taken = index->slots[slot];
    if (!taken) return slot;
    if ((uint32_t)(taken >> 32) != hash) continue;
    const unsigned char* text;
    size_t length;
    EntryKey(index, (Py_ssize_t)(taken & 0xFFFFFFFFu) - 1, &text, &length);
    if (length == n && memcmp(text, key, n) == 0) return slot;
  }
}

/* Puts entry i, of the hash, in the table: 0 where its key is there already. */
static inline int PutEntry(RecordIndex* index, Py_ssize_t i, uint32_t hash) {
  const size_t mask = index->slot_count - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint64_t taken = index->slots[slot];
    if (!taken) {
      index->slots[slot] = (uint64_t)hash << 32 | (uint64_t)(i + 1);
      return 1;
    }
    if ((uint32_t)(taken >> 32) != hash) continue;
    const unsigned char *text, *other;
    size_t n, length;
    EntryKey(index, i, &text, &n);
    EntryKey(index, (Py_ssize_t)(taken & 0xFFFFFFFFu) - 1, &other, &length);
    if (length == n && memcmp(text, other, n) == 0) return 0;
  }
}

/* A table of count free slots; on Linux in huge pages where the system
 * gives them, so that the lookups of its slots, one a key and far apart,
 * seldom wait for the page tables. */
static uint64_t* NewSlots(size_t count) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const size_t bytes = count * sizeof(uint64_t);
  if (bytes >= kHugePage) {
    void* slots = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (slots == MAP_FAILED) return NULL;
    madvise(slots, bytes, MADV_HUGEPAGE);  /* a hint: without it the table works the same */
    return slots;
  }
#endif
  return calloc(count, sizeof(uint64_t));
}

static void FreeSlots(uint64_t* slots, size_t count) {
  if (!slots) return;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (count * sizeof(uint64_t) >= kHugePage) {
    munmap(slots, count * sizeof(uint64_t));
    return;
  }
#endif
  (void)count;
  free(slots);
}

/* The entries read since the last call put in the table of the keys'
 * hashes, which grows to twice their count first; each slot is fetched some
 * entries ahead of its use. The scan calls it after each stretch of records
 * it reads, while their names are at hand. 0 where a key comes twice (its
 * replacement is an event), -1 out of memory. */
enum { kFetchAhead = 32 };

static int RecordIndexInsert(RecordIndex* index) {
  size_t count = index->slot_count ? index->slot_count : 16;
  while (count < (size_t)index->count * 2) count *= 2;
  if (count != index->slot_count) {
    uint64_t* slots = NewSlots(count);
    if (!slots) return -1;
    const size_t mask = count - 1;
    for (size_t i = 0; i < index->slot_count; ++i) {
      const uint64_t taken = index->slots[i];
      if (!taken) continue;
      size_t slot = (size_t)(taken >> 32) & mask;
      while (slots[slot]) slot = (slot + 1) & mask;
      slots[slot] = taken;
    }
    FreeSlots(index->slots, index->slot_count);
    index->slots = slots;
    index->slot_count = count;
  }
  const size_t mask = index->slot_count - 1;
  const Py_ssize_t first = index->inserted;
  uint32_t ahead[kFetchAhead];
  for (Py_ssize_t i = first; i < index->count + kFetchAhead; ++i) {
    const Py_ssize_t j = i - kFetchAhead;  /* entry j goes in, its slot fetched when entry i was */
    if (j >= first && !PutEntry(index, j, ahead[j % kFetchAhead])) return 0;
    if (i < index->count) {
      const unsigned char* text;
      size_t n;
      EntryKey(index, i, &text, &n);
      const uint32_t hash = KeyHash32(text, n);
      ahead[i % kFetchAhead] = hash;
      PREFETCH(&index->slots[hash & mask]);
    }
  }
  index->inserted = index->count;
  return 1;
}

/* An array of bytes for the index, as many as the stream could need: on
 * Linux reserved (no page of it is the process's until written, in huge
 * pages where the system gives them); null where there is no room. */
static void* NewArray(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  void* array = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (array == MAP_FAILED) return NULL;
  if (bytes >= kHugePage) madvise(array, bytes, MADV_HUGEPAGE);  /* a hint */
  return array;
#else
  return malloc(bytes ? bytes : 1);
#endif
}

static void FreeArray(void* array, size_t bytes) {
  if (!array) return;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  munmap(array, bytes);
#else
  (void)bytes;
  free(array);
#endif
}

/* Where the value record at `at` ends (its head read, body at pos): 1 with
 * *end, 0 where it is cut short or the host refuses its shape. */
static int ValueEnd(const unsigned char* p, Py_ssize_t size, uint32_t tag, Py_ssize_t pos, Py_ssize_t* end) {
  if (size - pos < 8) return 0;
  const uint64_t rows = U32(p + pos);
  const uint64_t cols = U32(p + pos + 4);
  pos += 8;
  if (rows > kHostLimit || cols > kHostLimit || rows * cols > kHostLimit) return 0;
  if (tag != TAG_STRING_MATRIX) {
    const uint64_t nbytes = rows * cols * (tag == TAG_REAL_MATRIX ? kRealElementBytes : kComplexElementBytes);
    if (nbytes > (uint64_t)(size - pos)) return 0;
    *end = pos + (Py_ssize_t)nbytes;
    return 1;
  }
  for (uint64_t i = 0; i < rows * cols; ++i) {
    if (size - pos < 4) return 0;
    const uint32_t n = U32(p + pos);
    pos += 4;
    if ((uint64_t)n > (uint64_t)(size - pos)) return 0;
    pos += n;
  }
  *end = pos;
  return 1;
}

/* Reads the record at index->pos: 1 taken, 0 left (an event, or the end
 * record: state 1), -1 out of memory. */
static int RecordIndexRecord(RecordIndex* index) {
  const unsigned char* p = index->buffer.buf;
  const Py_ssize_t size = index->buffer.len;
  const Py_ssize_t record = index->pos;
  Py_ssize_t at = record;
  uint32_t tag;
  uint64_t length;
  if (!RecordHead(p, size, &at, &tag, &length)) return 0;
  switch (tag) {
    case TAG_REAL_MATRIX:
    case TAG_COMPLEX_MATRIX:
    case TAG_STRING_MATRIX: {
      Py_ssize_t end;
      if (!ValueEnd(p, size, tag, at, &end)) return 0;
      if (index->key >= 0 && (uint64_t)(record - index->key) > UINT32_MAX) return 0;  /* far apart: left */
      if (index->count == index->capacity) return 0;  /* no stream holds more: the bound is its bytes / 10 */
      index->values[index->count] = record;
      if (index->names) index->names[index->count] = index->key < 0 ? 0 : (uint32_t)(record - index->key);
      ++index->count;
      index->pos = end;
      return 1;
    }
    case TAG_NAME: {
      Py_ssize_t text;
      uint64_t n;
      if (index->kind == 2) return 0;  /* a Container skips it: an event */
      if (!NameText(p, size, at, &text, &n)) return 0;
      if (!PlainKey(p + text, (size_t)n)) return 0;
      if (!index->names) {  /* the first name: the entries before it have the empty key */
        index->names = NewArray((size_t)index->capacity * sizeof(uint32_t));
        if (!index->names) return -1;
        memset(index->names, 0, (size_t)index->count * sizeof(uint32_t));
      }
      index->key = at;
      index->named = 1;
      index->pos = text + (Py_ssize_t)n;
      return 1;
    }
    case TAG_HEADER:
      if (length > (uint64_t)(size - at)) return 0;
      index->pos = at + (Py_ssize_t)length;
      return 1;
    case TAG_END:
      index->pos = at;
      index->state = 1;
      return 0;
    default:
      return 0;
  }
}

/* Reads the records from index->pos on, before stop, while each is a real or
 * complex matrix whose head is two bytes and whose length is that of its
 * shape (most records of a file of many small values). It stops at any
 * other record, which RecordIndexRecord reads.
 *
 * Once kStreak + 1 records in a row have one head (the same 10 bytes: tag,
 * length and shape), the records that follow with that head are each
 * checked on their own bytes, one stride after the last: their positions do
 * not wait for the length bytes before them, so their reads overlap.
 * kRunLeast or more of them before any name record are kept as a run (no
 * position written). The streak comes first so that records of shapes
 * mixed at random, which seldom make one, are not slowed by runs tried and
 * broken at once. */
static void ShortMatrices(RecordIndex* index, Py_ssize_t stop) {
  const unsigned char* const p = index->buffer.buf;
  const Py_ssize_t size = index->buffer.len;
  Py_ssize_t pos = index->pos;
  Py_ssize_t count = index->count;
  const Py_ssize_t capacity = index->capacity;
  int64_t* const values = index->values;
  uint32_t* const names = index->names;
  const Py_ssize_t key = index->key;
  uint64_t last_head = 0;  /* no record's: its tag would be 0 */
  uint16_t last_shape_end = 0;
  int streak = 0;
  while (pos < stop && count < capacity && size - pos >= 10) {
    const unsigned tag = p[pos];
    const unsigned length = p[pos + 1];
    Py_ssize_t stride = 2 + (Py_ssize_t)length;
    OPAQUE(stride);
    if ((tag != TAG_REAL_MATRIX && tag != TAG_COMPLEX_MATRIX) || length == kByteEscape) break;
    const uint64_t rows = U32(p + pos + 2);
    const uint64_t cols = U32(p + pos + 6);
    const uint64_t item = tag == TAG_REAL_MATRIX ? kRealElementBytes : kComplexElementBytes;
    /* rows * cols * item fits 254 bytes here, so the host takes the shape */
    if (rows > 254 || cols > 254 || kMatrixShapeBytes + rows * cols * item != length || length > size - pos - 2)
      break;
    if (names) {
      if (key >= 0 && (uint64_t)(pos - key) > UINT32_MAX) break;
      names[count] = key < 0 ? 0 : (uint32_t)(pos - key);
      values[count++] = pos;
      pos += stride;
      continue;
    }
    values[count++] = pos;
    uint64_t head;
    uint16_t shape_end;
    memcpy(&head, p + pos, 8);
    memcpy(&shape_end, p + pos + 8, 2);
    pos += stride;
    /* kStreak records of one head in a row: the next are taken as a run */
    streak = (streak + 1) * ((head == last_head) & (shape_end == last_shape_end));  /* no branch on random shapes */
    last_head = head;
    last_shape_end = shape_end;
    if (streak < kStreak) continue;
    streak = 0;
    const Py_ssize_t first = count, room = capacity - count;
    Py_ssize_t same = 0;
    for (;;) {
      if (pos >= stop || same == room || size - pos < stride) break;
      uint64_t next;
      uint16_t next_end;
      memcpy(&next, p + pos, 8);
      memcpy(&next_end, p + pos + 8, 2);
      if (next != head || next_end != shape_end) break;
      ++same;
      pos += stride;
    }
    if (same < kRunLeast || !AddRun(index, first, same, pos - same * stride, stride))
      for (Py_ssize_t k = 0; k < same; ++k) values[first + k] = pos - (same - k) * stride;
    count += same;
  }
  index->pos = pos;
  index->count = count;
}

static void RecordIndexDealloc(RecordIndex* index) {
  if (index->has_buffer) PyBuffer_Release(&index->buffer);
  FreeArray(index->values, (size_t)index->capacity * sizeof(int64_t));
  free(index->runs);
  FreeArray(index->names, (size_t)index->capacity * sizeof(uint32_t));
  FreeSlots(index->slots, index->slot_count);
  Py_TYPE(index)->tp_free((PyObject*)index);
}

static PyObject* RecordIndexNew(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* data;
  Py_ssize_t pos;
  int kind;
  static char* keywords[] = {"view", "pos", "kind", NULL};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oni", keywords, &data, &pos, &kind)) return NULL;
  RecordIndex* index = (RecordIndex*)type->tp_alloc(type, 0);
  if (!index) return NULL;
  if (PyObject_GetBuffer(data, &index->buffer, PyBUF_SIMPLE) < 0) {
    Py_DECREF(index);
    return NULL;
  }
  index->has_buffer = 1;
  if (pos < 0 || pos > index->buffer.len) {
    Py_DECREF(index);
    PyErr_SetString(PyExc_ValueError, "pos must be within the view");
    return NULL;
  }
  index->pos = pos;
  index->key = -1;
  index->kind = kind;
  /* Each value record takes 10 bytes at least (a head of 2, a shape of 8):
   * the arrays of the entries never grow. Entries are numbered in 32 bits. */
  const Py_ssize_t bound = (index->buffer.len - pos) / 10 + 1;
  index->capacity = bound < (Py_ssize_t)UINT32_MAX - 1 ? bound : (Py_ssize_t)UINT32_MAX - 1;
  index->values = NewArray((size_t)index->capacity * sizeof(int64_t));
  if (!index->values) {
    index->capacity = 0;
    index->state = 2;  /* no room: left to the caller's reader */
  }
  return (PyObject*)index;
}

PyDoc_STRVAR(scan_doc,
             "scan(stop) -> state\n\n"
             "Reads records up to the first that begins at stop or later: 0 where more are to\n"
             "read, 1 once the end record is read, 2 where a record is left to the caller.");

static PyObject* RecordIndexScan(RecordIndex* index, PyObject* arg) {
  const Py_ssize_t stop = PyLong_AsSsize_t(arg);
  if (stop == -1 && PyErr_Occurred()) return NULL;
  int result = 1;
  Py_BEGIN_ALLOW_THREADS
  while (index->state == 0 && index->pos < stop) {
    ShortMatrices(index, stop);
    if (index->pos >= stop || (result = RecordIndexRecord(index)) != 1) break;
  }
  if (result == 0 && index->state == 0) index->state = 2;  /* a record left to the caller */
  if (result >= 0 && index->state != 2) {
      if (index->named || index->kind == 1) {
      const int put = RecordIndexInsert(index);
      if (put < 0) result = -1;
      else if (put == 0) index->state = 2;
    }
  }
  Py_END_ALLOW_THREADS
  if (result < 0) return PyErr_NoMemory();
  return PyLong_FromLong(index->state);
}

PyDoc_STRVAR(find_doc, "find(key) -> int\n\nThe entry of key (a str), or -1.");

static PyObject* RecordIndexFind(RecordIndex* index, PyObject* key) {
  if (!PyUnicode_Check(key) || !index->slot_count) return PyLong_FromLong(-1);
  Py_ssize_t n;
  const char* text = PyUnicode_AsUTF8AndSize(key, &n);
  if (!text) {  /* a lone surrogate: no name in the file has it */
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return NULL;
    PyErr_Clear();
    return PyLong_FromLong(-1);
  }
  const uint32_t entry = (uint32_t)index->slots[FindSlot(index, (const unsigned char*)text, (size_t)n,
                                                         KeyHash32((const unsigned char*)text, (size_t)n))];
  return PyLong_FromSsize_t((Py_ssize_t)entry - 1);
}

static int CheckEntry(const RecordIndex* index, Py_ssize_t i) {
  if (i >= 0 && i < index->count) return 1;
  PyErr_SetString(PyExc_IndexError, "no such entry");
  return 0;
}

PyDoc_STRVAR(key_doc, "key(i) -> str\n\nThe key of entry i (from 0, in file order).");

static PyObject* RecordIndexKey(RecordIndex* index, PyObject* arg) {
  const Py_ssize_t i = PyLong_AsSsize_t(arg);
  if (i == -1 && PyErr_Occurred()) return NULL;
  if (!CheckEntry(index, i)) return NULL;
  const unsigned char* text;
  size_t n;
  EntryKey(index, i, &text, &n);
  return PyUnicode_DecodeUTF8((const char*)text, (Py_ssize_t)n, NULL);
}

PyDoc_STRVAR(offset_doc, "offset(i) -> int\n\nThe position of entry i's value record.");

static PyObject* RecordIndexOffset(RecordIndex* index, PyObject* arg) {
  const Py_ssize_t i = PyLong_AsSsize_t(arg);
  if (i == -1 && PyErr_Occurred()) return NULL;
  if (!CheckEntry(index, i)) return NULL;
  return PyLong_FromLongLong(EntryPosition(index, i));
}

PyDoc_STRVAR(offsets_doc,
             "offsets() -> numpy.ndarray\n\n"
             "The positions of the value records (int64, read-only, in file order), once the\n"
             "end record is read; the runs' positions are written out at the first call.");

static PyObject* RecordIndexOffsets(RecordIndex* index, PyObject* unused) {
  (void)unused;
  if (index->state != 1) {
    PyErr_SetString(PyExc_ValueError, "the records are not read up to the end record");
    return NULL;
  }
  FillRuns(index);
  npy_intp count = index->count;
  if (!count) return PyArray_SimpleNew(1, &count, NPY_INT64);
  PyObject* array = PyArray_New(&PyArray_Type, 1, &count, NPY_INT64, NULL, index->values, 0, NPY_ARRAY_C_CONTIGUOUS,
                                NULL);
  if (!array) return NULL;
  Py_INCREF(index);  /* which holds the positions */
  if (PyArray_SetBaseObject((PyArrayObject*)array, (PyObject*)index) < 0) {
    Py_DECREF(array);
    return NULL;
  }
  return array;
}

static PyObject* RecordIndexPos(RecordIndex* index, void* closure) {
  (void)closure;
  return PyLong_FromSsize_t(index->pos);
}

static PyObject* RecordIndexNamed(RecordIndex* index, void* closure) {
  (void)closure;
  return PyBool_FromLong(index->named);
}

static Py_ssize_t RecordIndexLength(RecordIndex* index) { return index->count; }

static PyMethodDef record_index_methods[] = {
    {"scan", (PyCFunction)RecordIndexScan, METH_O, scan_doc},
    {"find", (PyCFunction)RecordIndexFind, METH_O, find_doc},
    {"key", (PyCFunction)RecordIndexKey, METH_O, key_doc},
    {"offset", (PyCFunction)RecordIndexOffset, METH_O, offset_doc},
    {"offsets", (PyCFunction)RecordIndexOffsets, METH_NOARGS, offsets_doc},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef record_index_getset[] = {
    {"pos", (getter)RecordIndexPos, NULL, "Where the scan goes on (past the end record once read).", NULL},
    {"named", (getter)RecordIndexNamed, NULL, "Whether a name record was read.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PySequenceMethods record_index_sequence = {.sq_length = (lenfunc)RecordIndexLength};

static PyTypeObject RecordIndexType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "tnmap._speedups.RecordIndex",
    .tp_basicsize = sizeof(RecordIndex),
    .tp_dealloc = (destructor)RecordIndexDealloc,
    .tp_as_sequence = &record_index_sequence,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "RecordIndex(view, pos, kind): the value records of a version-3 stream from pos, read by scan();\n"
              "kind 0 a Map or a Container as its records say, 1 a Map, 2 a Container.",
    .tp_methods = record_index_methods,
    .tp_getset = record_index_getset,
    .tp_new = RecordIndexNew,
};


/* ---- saves: the records of values (encode), their bytes to a file (write_fd, save_fd) ---- */

/* Element runs from this size on are pieces of their own, written from their
 * arrays (a C-order matrix by columns), never copied whole. */
static const uint64_t kDirectBytes = 1 << 16;
/* save_fd's buffer: the records go to the file whenever it is full, so that
 * it stays in the processor's cache instead of the whole file passing
 * through memory twice (made, then read by the write). */
static const size_t kStreamBytes = 1 << 20;

typedef struct Out Out;
struct Out {
  PyObject* pieces;      /* encode: the list of pieces, bytearrays and arrays */
  PyObject* small;       /* the bytearray being filled, or NULL */
  unsigned char* start;  /* its bytes */
  size_t capacity;       /* its size */
  size_t used;           /* its bytes in use */
  PyObject* normalize;   /* value -> (kind, array): 0 real, 1 complex, 2 string */
  /* save_fd: the bytes in use and a large run go to the file at once
   * (NULL for encode, which keeps them as pieces). */
  int (*drain)(Out* out);
  int (*run)(Out* out, PyArrayObject* a);
  void* sink;
};

/* Room for more bytes after those in use, made by writing those to the file
 * (save_fd) or by growing the buffer; NULL on failure. */
static unsigned char* Grow(Out* out, size_t more) {
  if (!out->small) {
    const size_t size = out->drain ? kStreamBytes : 65536;
    out->small = PyByteArray_FromStringAndSize(NULL, (Py_ssize_t)(more > size ? more : size));
    if (!out->small) return NULL;
    out->used = 0;
  } else {
    if (out->drain && out->used > 0 && out->drain(out) < 0) return NULL;
    if (out->capacity - out->used < more) {
      size_t grown = out->capacity * 2;
      if (grown < out->used + more) grown = out->used + more;
      if (PyByteArray_Resize(out->small, (Py_ssize_t)grown) < 0) return NULL;
    }
  }
  out->start = (unsigned char*)PyByteArray_AS_STRING(out->small);
  out->capacity = (size_t)PyByteArray_GET_SIZE(out->small);
  return out->start + out->used;
}

static inline unsigned char* Room(Out* out, size_t more) {
  if (out->capacity - out->used >= more) return out->start + out->used;
  return Grow(out, more);
}

static int Put(Out* out, const void* data, size_t n) {
  unsigned char* at = Room(out, n);
  if (!at) return -1;
  memcpy(at, data, n);
  out->used += n;
  return 0;
}

/* The bytes in use become a piece of their own (encode), or go to the file
 * (save_fd). */
static int Flush(Out* out) {
  if (!out->small) return 0;
  if (out->drain) return out->used > 0 ? out->drain(out) : 0;
  int result = PyByteArray_Resize(out->small, (Py_ssize_t)out->used);
  if (result == 0) result = PyList_Append(out->pieces, out->small);
  Py_CLEAR(out->small);
  out->start = NULL;
  out->capacity = out->used = 0;
  return result;
}

static void PutU32(unsigned char* at, uint32_t v) {
  at[0] = (unsigned char)v;
  at[1] = (unsigned char)(v >> 8);
  at[2] = (unsigned char)(v >> 16);
  at[3] = (unsigned char)(v >> 24);
}

/* A version-2/3 record head in the shortest form; its size. */
static size_t Head(unsigned char* at, uint32_t tag, uint64_t length) {
  size_t n = 0;
  if (tag < kByteEscape) {
    at[n++] = (unsigned char)tag;
  } else {
    at[n++] = kByteEscape;
    at[n++] = (unsigned char)tag;
    at[n++] = (unsigned char)(tag >> 8);
  }
  if (length < kByteEscape) {
    at[n++] = (unsigned char)length;
  } else if (length < kWordEscape) {
    at[n++] = kByteEscape;
    at[n++] = (unsigned char)length;
    at[n++] = (unsigned char)(length >> 8);
  } else {
    at[n++] = kByteEscape;
    at[n++] = kByteEscape;
    at[n++] = kByteEscape;
    PutU32(at + n, (uint32_t)length);
    n += 4;
  }
  return n;
}

static int PutHeadAndShape(Out* out, uint32_t tag, uint64_t body, uint64_t rows, uint64_t cols) {
  unsigned char* at = Room(out, 16);
  if (!at) return -1;
  size_t n = Head(at, tag, body);
  PutU32(at + n, (uint32_t)rows);
  PutU32(at + n + 4, (uint32_t)cols);
  out->used += n + 8;
  return 0;
}

static inline int PutScalar(Out* out, uint32_t tag, const double* parts, int count) {
  unsigned char* at = Room(out, 10 + 16);
  if (!at) return -1;
  at[0] = (unsigned char)tag;
  at[1] = (unsigned char)(8 + 8 * count);
  PutU32(at + 2, 1);
  PutU32(at + 6, 1);
  memcpy(at + 10, parts, 8 * (size_t)count);
  out->used += 10 + 8 * (size_t)count;
  return 0;
}

/* rows, cols and the strides of an array of at most 2 dimensions taken as a
 * matrix: 0-d and 1-D arrays are 1 x n rows. */
static void MatrixShape(PyArrayObject* a, npy_intp* rows, npy_intp* cols, npy_intp* s0, npy_intp* s1) {
  const int nd = PyArray_NDIM(a);
  const npy_intp item = PyArray_ITEMSIZE(a);
  if (nd == 2) {
    *rows = PyArray_DIM(a, 0);
    *cols = PyArray_DIM(a, 1);
    *s0 = PyArray_STRIDE(a, 0);
    *s1 = PyArray_STRIDE(a, 1);
  } else {
    *rows = 1;
    *cols = nd == 1 ? PyArray_DIM(a, 0) : 1;
    *s0 = item;
    *s1 = nd == 1 ? PyArray_STRIDE(a, 0) : item;
  }
}

static int CheckShape(npy_intp rows, npy_intp cols) {
  if ((uint64_t)rows > kHostLimit || (uint64_t)cols > kHostLimit || (uint64_t)rows * (uint64_t)cols > kHostLimit) {
    PyErr_Format(PyExc_ValueError,
                 "a matrix of %zd x %zd: rows, cols and their product must fit a signed 32-bit integer",
                 (Py_ssize_t)rows, (Py_ssize_t)cols);
    return -1;
  }
  return 0;
}

/* A real or complex matrix of a native float64 / complex128 array. */
static int RunRecord(Out* out, PyArrayObject* a, int is_complex) {
  npy_intp rows, cols, s0, s1;
  MatrixShape(a, &rows, &cols, &s0, &s1);
  if (CheckShape(rows, cols) < 0) return -1;
  const uint64_t item = is_complex ? kComplexElementBytes : kRealElementBytes;
  const uint64_t count = (uint64_t)rows * (uint64_t)cols;
  const uint64_t body = 8 + item * count;
  if (body >= kRecordBodyLimit) {
    PyErr_Format(PyExc_ValueError, "a %zd x %zd matrix needs a record of %llu bytes; a record holds less than 4 GiB",
                 (Py_ssize_t)rows, (Py_ssize_t)cols, (unsigned long long)body);
    return -1;
  }
  if (PutHeadAndShape(out, is_complex ? TAG_COMPLEX_MATRIX : TAG_REAL_MATRIX, body, rows, cols) < 0) return -1;
  if (count == 0) return 0;
  if (item * count >= kDirectBytes) {
    if (Flush(out) < 0) return -1;
    return out->run ? out->run(out, a) : PyList_Append(out->pieces, (PyObject*)a);
  }
  unsigned char* at = Room(out, item * count);
  if (!at) return -1;
  const char* base = PyArray_BYTES(a);
  for (npy_intp c = 0; c < cols; ++c)
    for (npy_intp r = 0; r < rows; ++r) {
      memcpy(at, base + r * s0 + c * s1, item);
      at += item;
    }
  out->used += (size_t)(item * count);
  return 0;
}

/* The UTF-16 code units of a str, as the text's own code points (lone
 * surrogates as they are). */
static Py_ssize_t Utf16Units(PyObject* text) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  if (PyUnicode_KIND(text) != PyUnicode_4BYTE_KIND) return length;
  const Py_UCS4* data = PyUnicode_4BYTE_DATA(text);
  Py_ssize_t units = length;
  for (Py_ssize_t i = 0; i < length; ++i) units += data[i] > 0xFFFF;
  return units;
}

static unsigned char* PutUnit(unsigned char* at, Py_UCS4 unit) {
  at[0] = (unsigned char)unit;
  at[1] = (unsigned char)(unit >> 8);
  return at + 2;
}

static unsigned char* PutCode(unsigned char* at, Py_UCS4 code) {
  if (code > 0xFFFF) {
    code -= 0x10000;
    at = PutUnit(at, 0xD800 + (code >> 10));
    return PutUnit(at, 0xDC00 + (code & 0x3FF));
  }
  return PutUnit(at, code);
}

static unsigned char* PutText(unsigned char* at, PyObject* text) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  if (kind == PyUnicode_2BYTE_KIND) {
    memcpy(at, data, 2 * (size_t)length);  /* little-endian code units, as the file holds them */
    return at + 2 * length;
  }
  for (Py_ssize_t i = 0; i < length; ++i) at = PutCode(at, PyUnicode_READ(kind, data, i));
  return at;
}

/* A string element's bytes: n of them, or -1 when it is no string element. */
static int64_t ElementBytes(PyObject* e) {
  if (e == Py_None) return 0;
  if (PyUnicode_Check(e)) return 2 * (int64_t)Utf16Units(e);
  if (PyBytes_Check(e)) return PyBytes_GET_SIZE(e);
  return -1;
}

static unsigned char* PutElement(unsigned char* at, PyObject* e) {
  if (PyUnicode_Check(e)) return PutText(at, e);
  if (PyBytes_Check(e)) {
    memcpy(at, PyBytes_AS_STRING(e), (size_t)PyBytes_GET_SIZE(e));
    return at + PyBytes_GET_SIZE(e);
  }
  return at;
}

/* The code points of a fixed-width str array's element, without numpy's
 * trailing zero padding. */
static Py_ssize_t FixedLength(const Py_UCS4* data, Py_ssize_t width) {
  while (width > 0 && data[width - 1] == 0) --width;
  return width;
}

static int StringTooLong(npy_intp rows, npy_intp cols, uint64_t body) {
  PyErr_Format(PyExc_ValueError,
               "a %zd x %zd string matrix needs a record of %llu bytes; a record holds less than 4 GiB",
               (Py_ssize_t)rows, (Py_ssize_t)cols, (unsigned long long)body);
  return -1;
}

/* A string matrix of an object array (str, bytes, None) or a str array. */
static int StringRecord(Out* out, PyArrayObject* a) {
  npy_intp rows, cols, s0, s1;
  MatrixShape(a, &rows, &cols, &s0, &s1);
  if (CheckShape(rows, cols) < 0) return -1;
  const char* base = PyArray_BYTES(a);
  const int fixed = PyArray_TYPE(a) == NPY_UNICODE;
  const Py_ssize_t width = fixed ? PyArray_ITEMSIZE(a) / 4 : 0;
  uint64_t body = 8;
  for (npy_intp c = 0; c < cols; ++c)
    for (npy_intp r = 0; r < rows; ++r) {
      const char* e = base + r * s0 + c * s1;
      int64_t n;
      if (fixed) {
        const Py_UCS4* data = (const Py_UCS4*)e;
        const Py_ssize_t length = FixedLength(data, width);
        n = length;
        for (Py_ssize_t i = 0; i < length; ++i) n += data[i] > 0xFFFF;
        n *= 2;
      } else {
        n = ElementBytes(*(PyObject* const*)e);
        if (n < 0) {
          PyErr_SetString(PyExc_TypeError, "a string matrix holds str, bytes and None only");
          return -1;
        }
      }
      body += 4 + (uint64_t)n;
    }
  if (body >= kRecordBodyLimit) return StringTooLong(rows, cols, body);
  if (PutHeadAndShape(out, TAG_STRING_MATRIX, body, rows, cols) < 0) return -1;
  unsigned char* at = Room(out, body - 8);
  if (!at) return -1;
  unsigned char* start = at;
  for (npy_intp c = 0; c < cols; ++c)
    for (npy_intp r = 0; r < rows; ++r) {
      const char* e = base + r * s0 + c * s1;
      unsigned char* count = at;
      at += 4;
      if (fixed) {
        const Py_UCS4* data = (const Py_UCS4*)e;
        const Py_ssize_t length = FixedLength(data, width);
        for (Py_ssize_t i = 0; i < length; ++i) at = PutCode(at, data[i]);
      } else {
        at = PutElement(at, *(PyObject* const*)e);
      }
      PutU32(count, (uint32_t)(at - count - 4));
    }
  out->used += (size_t)(at - start);
  return 0;
}

static int StringScalar(Out* out, PyObject* e) {
  const int64_t n = ElementBytes(e);
  const uint64_t body = 8 + 4 + (uint64_t)n;
  if (body >= kRecordBodyLimit) return StringTooLong(1, 1, body);
  if (PutHeadAndShape(out, TAG_STRING_MATRIX, body, 1, 1) < 0) return -1;
  unsigned char* at = Room(out, 4 + (size_t)n);
  if (!at) return -1;
  PutU32(at, (uint32_t)n);
  PutElement(at + 4, e);
  out->used += 4 + (size_t)n;
  return 0;
}

/* A Python int as a real: refused unless float64 holds it exactly. */
static int IntegerScalar(Out* out, PyObject* value) {
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (!overflow && small >= -(1LL << 53) && small <= (1LL << 53)) {
    const double d = (double)small;
    return PutScalar(out, TAG_REAL_MATRIX, &d, 1);
  }
  if (!overflow && small == -1 && PyErr_Occurred()) return -1;
  const double d = PyLong_AsDouble(value);
  int exact = 0;
  if (!(d == -1.0 && PyErr_Occurred())) {
    PyObject* back = PyLong_FromDouble(d);
    if (!back) return -1;
    exact = PyObject_RichCompareBool(back, value, Py_EQ);
    Py_DECREF(back);
    if (exact < 0) return -1;
  } else {
    PyErr_Clear();
  }
  if (!exact) {
    PyObject* text = PyObject_Repr(value);
    if (text) {
      PyErr_Format(PyExc_ValueError,
                   "the integer %U has no exact float64 form (a value file holds reals as float64): "
                   "save it as a float, or as a string",
                   text);
      Py_DECREF(text);
    }
    return -1;
  }
  return PutScalar(out, TAG_REAL_MATRIX, &d, 1);
}

static int IsNativeArray(PyObject* value, int type) {
  if (!PyArray_CheckExact(value)) return 0;
  PyArrayObject* a = (PyArrayObject*)value;
  return PyArray_TYPE(a) == type && PyArray_ISNOTSWAPPED(a) && PyArray_NDIM(a) <= 2;
}

/* The record of one value. */
static int Value(Out* out, PyObject* value) {
  if (PyFloat_CheckExact(value)) {
    const double d = PyFloat_AS_DOUBLE(value);
    return PutScalar(out, TAG_REAL_MATRIX, &d, 1);
  }
  if (PyArray_CheckExact(value)) {
    PyArrayObject* a = (PyArrayObject*)value;
    if (PyArray_NDIM(a) == 2 && PyArray_DIM(a, 0) == 1 && PyArray_DIM(a, 1) == 1 &&
        PyArray_ISNOTSWAPPED(a)) {  /* a 1 x 1 matrix, as a load gives it */
      const int type = PyArray_TYPE(a);
      if (type == NPY_FLOAT64 || type == NPY_COMPLEX128) {
        double parts[2];
        memcpy(parts, PyArray_DATA(a), type == NPY_FLOAT64 ? 8 : 16);
        return type == NPY_FLOAT64 ? PutScalar(out, TAG_REAL_MATRIX, parts, 1)
                                   : PutScalar(out, TAG_COMPLEX_MATRIX, parts, 2);
      }
    }
  } else if (PyFloat_Check(value)) {  /* np.float64 and other subclasses */
    const double d = PyFloat_AS_DOUBLE(value);
    return PutScalar(out, TAG_REAL_MATRIX, &d, 1);
  }
  if (PyLong_CheckExact(value) || PyBool_Check(value)) return IntegerScalar(out, value);
  if (PyComplex_CheckExact(value)) {
    const double parts[2] = {PyComplex_RealAsDouble(value), PyComplex_ImagAsDouble(value)};
    return PutScalar(out, TAG_COMPLEX_MATRIX, parts, 2);
  }
  if (PyUnicode_Check(value) || PyBytes_Check(value)) return StringScalar(out, value);
  if (IsNativeArray(value, NPY_FLOAT64)) return RunRecord(out, (PyArrayObject*)value, 0);
  if (IsNativeArray(value, NPY_COMPLEX128)) return RunRecord(out, (PyArrayObject*)value, 1);
  /* Everything else through the package's conversion, which refuses what
   * the format cannot hold. */
  PyObject* pair = PyObject_CallOneArg(out->normalize, value);
  if (!pair) return -1;
  int result = -1;
  long kind;
  PyObject* array;
  if (PyArg_ParseTuple(pair, "lO", &kind, &array)) {
    if (kind == 2 && PyArray_Check(array) &&
        (PyArray_TYPE((PyArrayObject*)array) == NPY_OBJECT || PyArray_TYPE((PyArrayObject*)array) == NPY_UNICODE))
      result = StringRecord(out, (PyArrayObject*)array);
    else if (kind == 0 && PyArray_Check(array) && IsNativeArray(array, NPY_FLOAT64))
      result = RunRecord(out, (PyArrayObject*)array, 0);
    else if (kind == 1 && PyArray_Check(array) && IsNativeArray(array, NPY_COMPLEX128))
      result = RunRecord(out, (PyArrayObject*)array, 1);
    else
      PyErr_SetString(PyExc_SystemError, "the conversion of a value gave no matrix");
  }
  Py_DECREF(pair);
  return result;
}

static int NameRecord(Out* out, PyObject* key) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "a Map key is a str, not %s", Py_TYPE(key)->tp_name);
    return -1;
  }
  Py_ssize_t n;
  const char* text = PyUnicode_AsUTF8AndSize(key, &n);
  if (!text) {
    if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "the key %R has no UTF-8 form (a lone surrogate?)", key);
    }
    return -1;
  }
  if (memchr(text, 0, (size_t)n)) {
    PyErr_Format(PyExc_ValueError, "the key %R holds a zero character, which a name record cannot hold", key);
    return -1;
  }
  const uint64_t prefix = n < kByteEscape ? 1 : n < kNameLongFrom ? 3 : 7;
  if (prefix + (uint64_t)n >= kRecordBodyLimit) {
    PyErr_SetString(PyExc_ValueError, "a key of 4 GiB or more cannot be held in a name record");
    return -1;
  }
  unsigned char* at = Room(out, 8 + 7 + (size_t)n);
  if (!at) return -1;
  unsigned char* start = at;
  at += Head(at, TAG_NAME, prefix + (uint64_t)n);
  if (prefix == 1) {
    *at++ = (unsigned char)n;
  } else if (prefix == 3) {
    *at++ = kByteEscape;
    *at++ = (unsigned char)n;
    *at++ = (unsigned char)(n >> 8);
  } else {
    *at++ = kByteEscape;
    *at++ = kByteEscape;
    *at++ = kByteEscape;
    PutU32(at, (uint32_t)n);
    at += 4;
  }
  memcpy(at, text, (size_t)n);
  out->used += (size_t)(at + n - start);
  return 0;
}

/* A float, or a 1 x 1 float64 array as a load gives it, at once (1), else
 * nothing (0: Value takes it); -1 on failure. Of a list of many such values
 * the time goes to fetching each from memory: no more is done per value
 * than must be. */
static inline int SmallReal(Out* out, PyObject* value) {
  static const unsigned char kHead[10] = {TAG_REAL_MATRIX, 16, 1, 0, 0, 0, 1, 0, 0, 0};
  double d;
  if (PyFloat_CheckExact(value)) {
    d = PyFloat_AS_DOUBLE(value);
  } else if (PyArray_CheckExact(value)) {
    PyArrayObject* a = (PyArrayObject*)value;
    if (PyArray_NDIM(a) != 2 || PyArray_DIM(a, 0) != 1 || PyArray_DIM(a, 1) != 1 || PyArray_TYPE(a) != NPY_FLOAT64 ||
        !PyArray_ISNOTSWAPPED(a))
      return 0;
    memcpy(&d, PyArray_DATA(a), 8);
  } else {
    return 0;
  }
  unsigned char* at = Room(out, 18);
  if (!at) return -1;
  memcpy(at, kHead, 10);
  memcpy(at + 10, &d, 8);
  out->used += 18;
  return 1;
}

/* A value refused with a TypeError or ValueError: the error names the value,
 * by its key (a str) or its index from 0, in front of what is wrong with it. */
static void NameRefusedValue(PyObject* key, Py_ssize_t index) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyObject* text = type == PyExc_TypeError || type == PyExc_ValueError ? PyObject_Str(value) : NULL;
  if (!text) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  if (key)
    PyErr_Format(type, "the value of key %R: %U", key, text);
  else
    PyErr_Format(type, "the value at index %zd: %U", index, text);
  Py_DECREF(text);
  Py_DECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

/* The records of the file of values: the header, a record per value (a name
 * record before each of a Map's) and the end record. */
static int Records(Out* out, PyObject* values) {
  if (Put(out, kHeaderVersion3, sizeof kHeaderVersion3) < 0) return -1;
  if (PyDict_Check(values)) {
    Py_ssize_t i = 0;
    PyObject *key, *value;
    while (PyDict_Next(values, &i, &key, &value)) {
      if (value == Py_None) {
        PyErr_Format(PyExc_TypeError, "the value of key %R is None; a Map holds no empty values", key);
        return -1;
      }
      Py_INCREF(key);
      Py_INCREF(value);
      int result = NameRecord(out, key) < 0 ? -1 : 0;
      if (result == 0 && Value(out, value) < 0) {
        NameRefusedValue(key, 0);
        result = -1;
      }
      Py_DECREF(key);
      Py_DECREF(value);
      if (result < 0) return -1;
    }
  } else if (PyList_Check(values) || PyTuple_Check(values)) {
    /* Size and items read again for each value: a conversion (Python code)
     * or a write (without the lock) may let another thread change a list. */
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(values); ++i) {
      PyObject* value = PySequence_Fast_ITEMS(values)[i];
      if (value == Py_None) continue;  /* an empty slot leaves no trace */
      const int small = SmallReal(out, value);
      if (small < 0) return -1;
      if (small) continue;
      Py_INCREF(value);
      const int result = Value(out, value);
      Py_DECREF(value);
      if (result < 0) {
        NameRefusedValue(NULL, i);
        return -1;
      }
    }
  } else {
    PyErr_Format(PyExc_TypeError, "save takes a list or tuple (a Container) or a dict (a Map), not %s",
                 Py_TYPE(values)->tp_name);
    return -1;
  }
  if (Put(out, kEndRecord, sizeof kEndRecord) < 0) return -1;
  return Flush(out);
}

PyDoc_STRVAR(encode_doc,
             "encode(values, normalize) -> pieces\n\n"
             "The bytes of the file of values (a list or tuple: a Container; a dict: a Map) as\n"
             "pieces: bytearrays, and arrays whose elements are written by write_fd (large runs).\n"
             "normalize(value) gives (kind, array) for any value not taken here, or raises.");

static PyObject* encode(PyObject* self, PyObject* args) {
  (void)self;
  PyObject* values;
  Out out = {0};
  if (!PyArg_ParseTuple(args, "OO", &values, &out.normalize)) return NULL;
  out.pieces = PyList_New(0);
  if (!out.pieces) return NULL;
  /* Room for as many 1 x 1 values (and short names) as there are values: a
   * buffer that grows by doubling would copy itself over and over. */
  const int map = PyDict_Check(values);
  const Py_ssize_t count = map ? PyDict_GET_SIZE(values)
                           : PyList_Check(values) || PyTuple_Check(values) ? PySequence_Size(values) : 0;
  if (!Room(&out, 64 + 26 * (size_t)count + (map ? 16 * (size_t)count : 0)) || Records(&out, values) < 0) {
    Py_XDECREF(out.small);
    Py_DECREF(out.pieces);
    return NULL;
  }
  return out.pieces;
}

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

/* Bytes go to the file straight from their storage; the columns of a matrix
 * not in column-major order through a staging buffer, placed at the file
 * position's offset within a page. */
enum { kStagingBytes = 1 << 20, kPage = 4096 };

typedef struct {
  int fd;
  uint64_t position;
  unsigned char* staging; /* kStagingBytes + kPage */
  int error;              /* errno of a failed write */
} Sink;

static int WriteAll(Sink* sink, const unsigned char* data, size_t n) {
  while (n > 0) {
    const ssize_t written = write(sink->fd, data, n > ((size_t)1 << 30) ? ((size_t)1 << 30) : n);
    if (written < 0) {
      if (errno == EINTR) continue;
      sink->error = errno;
      return -1;
    }
    data += written;
    n -= (size_t)written;
    sink->position += (uint64_t)written;
  }
  return 0;
}

static unsigned char* Staged(Sink* sink) { return sink->staging + sink->position % kPage; }

static int WriteBytes(Sink* sink, const unsigned char* data, size_t n) { return WriteAll(sink, data, n); }

/* One element of item bytes (8 or 16). */
static inline void Element(unsigned char* dst, const char* src, size_t item) {
  if (item == 8) {
    memcpy(dst, src, 8);
  } else {
    memcpy(dst, src, 16);
  }
}

/* Columns first .. first + count of a matrix, one after the other, into dst:
 * column by column where a column's elements lie one after the other, else in
 * tiles of 8 x 8 (a C-order matrix: 8 rows read in turn, 8 columns written),
 * with the rows a few tiles ahead asked for early: rows lie a whole row's
 * bytes apart, which the processor does not foresee. */
static void Columns(const char* base, npy_intp rows, npy_intp s0, npy_intp s1, npy_intp first, npy_intp count,
                    size_t item, unsigned char* dst) {
  if (s0 == (npy_intp)item) {
    for (npy_intp c = 0; c < count; ++c)
      memcpy(dst + (size_t)c * rows * item, base + (first + c) * s1, (size_t)rows * item);
    return;
  }
  enum { kSide = 8, kAhead = 32 };
  const char* b = base + first * s1;
  const npy_intp line = (npy_intp)(64 / item);
  npy_intp r0 = 0;
  for (; r0 + kSide <= rows; r0 += kSide) {
    for (npy_intp r = r0 + kAhead; r < r0 + kAhead + kSide && r < rows; ++r)
      for (npy_intp c = 0; c < count; c += line) __builtin_prefetch(b + r * s0 + c * s1);
    npy_intp c0 = 0;
    for (; c0 + kSide <= count; c0 += kSide)
      for (int j = 0; j < kSide; ++j) {
        unsigned char* d = dst + ((size_t)(c0 + j) * rows + r0) * item;
        const char* from = b + r0 * s0 + (c0 + j) * s1;
        for (int r = 0; r < kSide; ++r) Element(d + r * item, from + r * s0, item);
      }
    for (; c0 < count; ++c0)
      for (int r = 0; r < kSide; ++r)
        Element(dst + ((size_t)c0 * rows + r0 + r) * item, b + (r0 + r) * s0 + c0 * s1, item);
  }
  for (; r0 < rows; ++r0)
    for (npy_intp c = 0; c < count; ++c) Element(dst + ((size_t)c * rows + r0) * item, b + r0 * s0 + c * s1, item);
}

/* A matrix's elements in column-major order, through the staging buffer:
 * whole columns at a time, or parts of a column longer than the buffer. */
static int WriteMatrix(Sink* sink, PyArrayObject* a) {
  npy_intp rows, cols, s0, s1;
  MatrixShape(a, &rows, &cols, &s0, &s1);
  const size_t item = (size_t)PyArray_ITEMSIZE(a);
  const char* base = PyArray_BYTES(a);
  if (rows == 0 || cols == 0) return 0;
  if (s0 == (npy_intp)item && s1 == (npy_intp)(rows * item))  /* column-major already */
    return WriteBytes(sink, (const unsigned char*)base, (size_t)rows * cols * item);
  const size_t column = (size_t)rows * item;
  if (column <= (size_t)kStagingBytes) {
    const npy_intp per = (npy_intp)(kStagingBytes / column);
    for (npy_intp c = 0; c < cols; c += per) {
      const npy_intp count = c + per < cols ? per : cols - c;
      unsigned char* buffer = Staged(sink);
      Columns(base, rows, s0, s1, c, count, item, buffer);
      if (WriteAll(sink, buffer, (size_t)count * column) < 0) return -1;
    }
    return 0;
  }
  const npy_intp per = (npy_intp)(kStagingBytes / item);
  for (npy_intp c = 0; c < cols; ++c)
    for (npy_intp r = 0; r < rows; r += per) {
      const npy_intp count = r + per < rows ? per : rows - r;
      unsigned char* buffer = Staged(sink);
      for (npy_intp i = 0; i < count; ++i) memcpy(buffer + i * item, base + (r + i) * s0 + c * s1, item);
      if (WriteAll(sink, buffer, (size_t)count * item) < 0) return -1;
    }
  return 0;
}

PyDoc_STRVAR(write_fd_doc,
             "write_fd(fd, pieces, position)\n\n"
             "Writes the pieces of encode to the file descriptor, whose position is given.");

static PyObject* write_fd(PyObject* self, PyObject* args) {
  (void)self;
  int fd;
  PyObject* pieces;
  unsigned long long position;
  if (!PyArg_ParseTuple(args, "iO!K", &fd, &PyList_Type, &pieces, &position)) return NULL;
  const Py_ssize_t count = PyList_GET_SIZE(pieces);
  Py_buffer* buffers = PyMem_Calloc((size_t)count + 1, sizeof(Py_buffer));
  if (!buffers) return PyErr_NoMemory();
  Py_ssize_t held = 0;
  for (; held < count; ++held) {
    PyObject* piece = PyList_GET_ITEM(pieces, held);
    if (PyArray_Check(piece)) {
      const int type = PyArray_TYPE((PyArrayObject*)piece);
      if ((type != NPY_FLOAT64 && type != NPY_COMPLEX128) || PyArray_NDIM((PyArrayObject*)piece) > 2) {
        PyErr_SetString(PyExc_TypeError, "an array piece is a float64 or complex128 matrix");
        break;
      }
      continue;
    }
    if (PyObject_GetBuffer(piece, &buffers[held], PyBUF_SIMPLE) < 0) break;
  }
  Sink sink = {fd, position, NULL, 0};
  int failed = held < count;
  void* staging = NULL;
  if (!failed && posix_memalign(&staging, kPage, kStagingBytes + kPage) != 0) {
    PyErr_NoMemory();
    failed = 1;
  }
  sink.staging = staging;
  if (!failed) {
    Py_BEGIN_ALLOW_THREADS
#ifdef __linux__
    /* The file's blocks reserved in one go, as np.save does: a file system
     * that finds them write by write is slower. A refusal changes nothing. */
    uint64_t total = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* piece = PyList_GET_ITEM(pieces, i);
      total += PyArray_Check(piece) ? (uint64_t)PyArray_NBYTES((PyArrayObject*)piece) : (uint64_t)buffers[i].len;
    }
    if (total >= ((uint64_t)1 << 20)) (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, (off_t)position, (off_t)total);
#endif
    for (Py_ssize_t i = 0; i < count && !sink.error; ++i) {
      PyObject* piece = PyList_GET_ITEM(pieces, i);
      if (PyArray_Check(piece))
        WriteMatrix(&sink, (PyArrayObject*)piece);
      else
        WriteBytes(&sink, (const unsigned char*)buffers[i].buf, (size_t)buffers[i].len);
    }
    Py_END_ALLOW_THREADS
  }
  free(staging);
  for (Py_ssize_t i = 0; i < held; ++i)
    if (buffers[i].obj) PyBuffer_Release(&buffers[i]);
  PyMem_Free(buffers);
  if (failed) return NULL;
  if (sink.error) {
    errno = sink.error;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  Py_RETURN_NONE;
}

/* save_fd: blocks reserved for each write of a file from this size on (a
 * file system that finds them page by page is slower; a refusal changes
 * nothing), and never more than is written, so none are left past the end. */
static void Reserve(Sink* sink, size_t n) {
#ifdef __linux__
  if (sink->position + n >= ((uint64_t)1 << 20))
    (void)fallocate(sink->fd, FALLOC_FL_KEEP_SIZE, (off_t)sink->position, (off_t)n);
#else
  (void)sink;
  (void)n;
#endif
}

static int Failed(Sink* sink) {
  errno = sink->error;
  PyErr_SetFromErrno(PyExc_OSError);
  return -1;
}

/* The bytes in use to the file. The lock is kept: a record is made in the
 * room found for it after its size is worked out from its elements, which
 * another thread could change meanwhile (the strings of an object array). */
static int DrainToFile(Out* out) {
  Sink* sink = (Sink*)out->sink;
  Reserve(sink, out->used);
  const int result = WriteAll(sink, out->start, out->used);
  out->used = 0;
  return result < 0 ? Failed(sink) : 0;
}

/* A large run to the file, without the lock (as write_fd writes). */
static int RunToFile(Out* out, PyArrayObject* a) {
  Sink* sink = (Sink*)out->sink;
  if (!sink->staging) {
    void* staging = NULL;
    if (posix_memalign(&staging, kPage, kStagingBytes + kPage) != 0) {
      PyErr_NoMemory();
      return -1;
    }
    sink->staging = staging;
  }
  const size_t nbytes = (size_t)PyArray_NBYTES(a);
  int result;
  Py_BEGIN_ALLOW_THREADS
  Reserve(sink, nbytes);
  result = WriteMatrix(sink, a);
  Py_END_ALLOW_THREADS
  return result < 0 ? Failed(sink) : 0;
}

PyDoc_STRVAR(save_fd_doc,
             "save_fd(fd, values, normalize, position)\n\n"
             "Writes the file of values to the file descriptor, whose position is given, as\n"
             "encode makes it: the records in parts as they are made, large runs from their\n"
             "arrays. What encode refuses raises part-way, after some bytes are written.");

static PyObject* save_fd(PyObject* self, PyObject* args) {
  (void)self;
  int fd;
  PyObject* values;
  unsigned long long position;
  Out out = {0};
  if (!PyArg_ParseTuple(args, "iOOK", &fd, &values, &out.normalize, &position)) return NULL;
  Sink sink = {fd, position, NULL, 0};
  out.drain = DrainToFile;
  out.run = RunToFile;
  out.sink = &sink;
  const int result = Records(&out, values);
  Py_XDECREF(out.small);
  free(sink.staging);
  if (result < 0) return NULL;
  Py_RETURN_NONE;
}
#endif

static PyMethodDef methods[] = {
    {"records", records, METH_VARARGS, records_doc},
    {"encode", encode, METH_VARARGS, encode_doc},
#ifndef _WIN32
    {"write_fd", write_fd, METH_VARARGS, write_fd_doc},
    {"save_fd", save_fd, METH_VARARGS, save_fd_doc},
#endif
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "tnmap._speedups", "The common records of version-3 value files, read in C.", -1, methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__speedups(void) {
  import_array();
  empty_text = PyUnicode_New(0, 0);
  if (!empty_text) return NULL;
  if (PyType_Ready(&RecordIndexType) < 0) return NULL;
  PyObject* created = PyModule_Create(&module);
  if (!created) return NULL;
  Py_INCREF(&RecordIndexType);
  if (PyModule_AddObject(created, "RecordIndex", (PyObject*)&RecordIndexType) < 0) {
    Py_DECREF(&RecordIndexType);
    Py_DECREF(created);
    return NULL;
  }
  return created;
}
