// Python reader: the input as a value file read by the Python package with
// its C decoding core (python/tnmap/_speedups.c, built into this target
// under the sanitizers, with Python embedded once per process), as the
// module reads it: a load the package refuses is one the module answers 0
// to; one it takes, the module loads whole into as many values.
// fuzz/python_reader.py is the package's side: which kind and way each input
// is read in, and with TN_MAP_FUZZ_EVERY_WAY=1 (scripts/fuzz.sh's pass over
// the corpus a run grew), every kind and way, held to the pure Python reader.
#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_host.h"
#include "module/callbacks.h"

extern "C" PyObject* PyInit__speedups(void);

namespace {

PyObject* g_counts = nullptr;  // python_reader.counts
bool g_every_way = false;

PyObject* Checked(PyObject* result, const char* what) {
  if (!result) PyErr_Print();
  fuzz::Check(result != nullptr, what);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Initialize();
  const char* every_way = std::getenv("TN_MAP_FUZZ_EVERY_WAY");
  g_every_way = every_way && std::strcmp(every_way, "1") == 0;
  fuzz::Check(PyImport_AppendInittab("_speedups", PyInit__speedups) == 0, "cannot add the C core");
  Py_InitializeEx(0);
  PyObject* path = PySys_GetObject("path");  // borrowed
  for (const char* folder : {TN_MAP_SOURCE_DIR "/python", TN_MAP_SOURCE_DIR "/fuzz"}) {
    PyObject* text = PyUnicode_FromString(folder);
    fuzz::Check(text && PyList_Insert(path, 0, text) == 0, "cannot set sys.path");
    Py_DECREF(text);
  }
  PyObject* side = Checked(PyImport_ImportModule("python_reader"), "fuzz/python_reader.py does not import");
  // Python finds no built-in submodule: the C core is the top-level _speedups.
  PyObject* speedups = Checked(PyImport_ImportModule("_speedups"), "the C core does not import");
  Py_DECREF(Checked(PyObject_CallMethod(side, "setup", "O", speedups), "the package does not import"));
  Py_DECREF(speedups);
  Py_DECREF(Checked(PyObject_CallMethod(side, "unshown_warnings", nullptr), "no unshown_warnings"));
  g_counts = Checked(PyObject_GetAttrString(side, "counts"), "python_reader has no counts");
  Py_DECREF(side);
  // What was made so far stays to the end: the collector passes over it.
  PyObject* gc = Checked(PyImport_ImportModule("gc"), "no gc");
  Py_DECREF(Checked(PyObject_CallMethod(gc, "freeze", nullptr), "no gc.freeze"));
  Py_DECREF(gc);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::TempPath("python.tnv");
  if (size >= 4 && std::memcmp(data, "\xD0\xCF\x11\xE0", 4) == 0) return 0;  // compound files: their own targets
  fuzz::Begin();
  fuzz::WriteFile(path, data, size);
  // The package reads libFuzzer's copy of the input, of exactly its size, so
  // that AddressSanitizer sees a read past its end.
  PyObject* view = Checked(PyMemoryView_FromMemory(reinterpret_cast<char*>(const_cast<uint8_t*>(data)),
                                                   static_cast<Py_ssize_t>(size), PyBUF_READ),
                           "no view of the input");
  PyObject* counts = Checked(PyObject_CallFunction(g_counts, "OO", view, g_every_way ? Py_True : Py_False),
                             "the package's readers disagree, or one raised what is no FormatError");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(counts); ++i) {
    const char* kind = PyUnicode_AsUTF8(PyTuple_GET_ITEM(PyList_GET_ITEM(counts, i), 0));
    const int64_t count = PyLong_AsLongLong(PyTuple_GET_ITEM(PyList_GET_ITEM(counts, i), 1));
    const bool as_map = std::strcmp(kind, "map") == 0;
    client::HostValue in_path = fuzz::String(path);
    client::Arguments load{&in_path};
    client::Object object = fuzz::Made(as_map ? MapCallback : CnCallback);
    const int32_t loaded = object.Call(as_map ? int32_t{MAP_LOAD} : int32_t{CN_LOAD}, load).result;
    fuzz::Check((count >= 0) == (loaded == 1), "the package and the module decide differently whether the file loads");
    if (count >= 0)
      fuzz::Check(fuzz::CountOf(object, as_map ? int32_t{MAP_COUNT} : int32_t{CN_COUNT}) == count,
                  "the package and the module read another number of values");
  }
  Py_DECREF(counts);
  // No value read may outlive its read: views on the input would see
  // libFuzzer's storage after it is freed.
  fuzz::Check(Py_REFCNT(view) == 1, "a value read outlives its read");
  Py_DECREF(view);
  fuzz::End();
  return 0;
}
