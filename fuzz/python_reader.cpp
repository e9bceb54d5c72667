// Python reader: the input as a value file read by the Python package with
// its C decoding core (python/tnmap/_speedups.c, built into this target
// under the sanitizers, with Python embedded once per process), as a
// Container and as a Map. Each read must agree with the package's pure
// Python reader (the same values, bit for bit, or the same refusal) and with
// the module (a load the package refuses is one the module answers 0 to; one
// it takes, the module loads whole into as many values).
#include <Python.h>

#include <cstring>
#include <string>

#include "fuzz/fuzz_host.h"
#include "module/callbacks.h"

extern "C" PyObject* PyInit__speedups(void);

namespace {

// What Python does per input: read(data, kind) answers the number of values
// read (-1: refused), having checked the C core against the pure reader.
constexpr const char* kHelper = R"(
import io, sys, warnings
import numpy as np
# The events of a read are not shown (the counts are compared); "always", for
# "ignore" would keep each message in a registry, which grows input by input.
warnings.simplefilter("always")
warnings.showwarning = lambda *arguments, **keywords: None
sys.path.insert(0, SOURCE + "/python")
import _speedups  # the C core, built in (as a top-level module: Python finds no built-in submodule)
sys.modules["tnmap._speedups"] = _speedups
import tnmap
from tnmap import _read

fast = _read._fast_records
assert fast is not None, "tnmap._speedups did not load"

def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):  # element by element, flat: a 10^7 x 0 matrix holds no element
        if a.dtype != b.dtype or a.shape != b.shape:
            return False
        return same(a.ravel().tolist(), b.ravel().tolist()) if a.dtype == object else a.tobytes() == b.tobytes()
    if isinstance(a, float):
        return np.float64(a).tobytes() == np.float64(b).tobytes()
    return a == b

def one(data, kind, records):
    _read._fast_records = records
    try:
        return tnmap.load(io.BytesIO(data), kind=kind), None
    except tnmap.FormatError as error:
        return None, str(error)
    finally:
        _read._fast_records = fast

def read(data, kind):
    c_values, c_error = one(data, kind, fast)
    py_values, py_error = one(data, kind, None)
    if (c_error is None) != (py_error is None) or not same(c_values, py_values):
        raise AssertionError("the C core and the pure reader differ: %r / %r" % (c_error, py_error))
    return -1 if c_error is not None else len(c_values)
)";

PyObject* g_read = nullptr;

// The number of values the package reads of data as kind, or -1 when it
// refuses; a disagreement of its two readers, or any other exception, aborts.
int64_t PackageRead(const uint8_t* data, size_t size, const char* kind) {
  PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
  PyObject* result = PyObject_CallFunction(g_read, "Os", bytes, kind);
  Py_DECREF(bytes);
  if (!result) PyErr_Print();
  fuzz::Check(result != nullptr, "the package's readers disagree, or one raised what is no FormatError");
  const int64_t count = PyLong_AsLongLong(result);
  Py_DECREF(result);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Initialize();
  fuzz::Check(PyImport_AppendInittab("_speedups", PyInit__speedups) == 0, "cannot add the C core");
  Py_InitializeEx(0);
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* source = PyUnicode_FromString(TN_MAP_SOURCE_DIR);
  PyDict_SetItemString(globals, "SOURCE", source);
  Py_DECREF(source);
  PyObject* done = PyRun_String(kHelper, Py_file_input, globals, globals);
  if (!done) PyErr_Print();
  fuzz::Check(done != nullptr, "the package does not import");
  Py_DECREF(done);
  g_read = PyDict_GetItemString(globals, "read");
  Py_INCREF(g_read);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::TempPath("python.tnv");
  if (size >= 4 && std::memcmp(data, "\xD0\xCF\x11\xE0", 4) == 0) return 0;  // compound files: their own targets
  fuzz::Begin();
  fuzz::WriteFile(path, data, size);
  for (const bool as_map : {false, true}) {
    const int64_t count = PackageRead(data, size, as_map ? "map" : "container");
    client::HostValue in_path = fuzz::String(path);
    client::Arguments load{&in_path};
    client::Object object = fuzz::Made(as_map ? MapCallback : CnCallback);
    const int32_t loaded = object.Call(as_map ? MAP_LOAD : CN_LOAD, load).result;
    fuzz::Check((count >= 0) == (loaded == 1), "the package and the module decide differently whether the file loads");
    if (count >= 0)
      fuzz::Check(fuzz::CountOf(object, as_map ? MAP_COUNT : CN_COUNT) == count,
                  "the package and the module read another number of values");
  }
  fuzz::End();
  return 0;
}
