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
 * It also writes: the records of the values of a save (encode), and their
 * bytes to a file (write_fd), a C-order matrix by columns through a blocked
 * transpose. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <stdint.h>
#include <string.h>

#if NPY_BYTE_ORDER != NPY_LITTLE_ENDIAN
#error "elements are taken as their memory image, which must be little-endian"
#endif

enum {
  TAG_REAL_MATRIX = 4,
  TAG_STRING_MATRIX = 5,
  TAG_COMPLEX_MATRIX = 6,
  TAG_END = 26,
  TAG_NAME = 114,
  TAG_STRING_MATRIX_ALT = 161,
  TAG_HEADER = 9009,
};

static const uint64_t kHostLimit = 0x7FFFFFFF;

static uint32_t U16(const unsigned char* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }

static uint32_t U32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* What reading one record gave. */
typedef enum { kTaken, kLeft, kEnd, kFailed } Outcome;

typedef struct {
  PyObject* view;        /* the memoryview: the base of arrays that are views */
  const unsigned char* bytes;
  Py_ssize_t size;
  int read_only;
  int as_map;
  int copies;
  int squeeze;
  int index;            /* the offsets of the value records, not the values */
  uint64_t big;         /* runs of this many bytes and more are left (0: none) */
  int named;            /* a name record was read */
} Walk;

static PyObject* empty_text;  /* "" */

/* A real or complex matrix of rows x cols from the count * item_size bytes at
 * data: a copy in its own storage, or a view on the stream's bytes. */
static PyObject* RunMatrix(const Walk* walk, int type, npy_intp rows, npy_intp cols, const unsigned char* data,
                           size_t nbytes) {
  npy_intp dims[2] = {rows, cols};
  if (walk->squeeze && rows == 1 && cols == 1) {
    double parts[2];
    memcpy(parts, data, nbytes);
    return type == NPY_FLOAT64 ? PyFloat_FromDouble(parts[0]) : PyComplex_FromDoubles(parts[0], parts[1]);
  }
  if (walk->copies || nbytes == 0) {
    PyObject* array = PyArray_New(&PyArray_Type, 2, dims, type, NULL, NULL, 0, 1, NULL);
    if (!array) return NULL;
    if (nbytes > 0) memcpy(PyArray_DATA((PyArrayObject*)array), data, nbytes);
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
  if (n == 0xFF) {
    if (walk->size - pos < 2) goto leave;
    n = U16(p + pos);
    pos += 2;
    if (n == 0xFFFE) goto leave;  /* no length: an event */
    if (n == 0xFFFF) {
      if (walk->size - pos < 4) goto leave;
      n = U32(p + pos);
      pos += 4;
      if (n == 0xFFFFFFFF) goto leave;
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
static Outcome Record(const Walk* walk, Py_ssize_t* pos, PyObject** key, PyObject* values) {
  const unsigned char* p = walk->bytes;
  const Py_ssize_t size = walk->size;
  Py_ssize_t at = *pos;
  if (at >= size) return kLeft;
  uint32_t tag = p[at++];
  if (tag == 0xFF) {
    if (size - at < 2) return kLeft;
    tag = U16(p + at);
    at += 2;
  }
  if (at >= size) return kLeft;
  uint64_t length = p[at++];
  if (length == 0xFF) {
    if (size - at < 2) return kLeft;
    length = U16(p + at);
    at += 2;
    if (length == 0xFFFF) {
      if (size - at < 4) return kLeft;
      length = U32(p + at);
      at += 4;
    }
  }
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
        const size_t item = tag == TAG_REAL_MATRIX ? 8 : 16;
        const uint64_t nbytes = rows * cols * item;
        if (nbytes > (uint64_t)(size - at)) return kLeft;
        if (walk->copies && walk->big && nbytes >= walk->big) return kLeft;  /* read from the file */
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
             "records(view, pos, as_map, copies, squeeze, values, key, index, big) -> (pos, key, done, named)\n\n"
             "Reads the version-3 records from pos into values (a list, or a dict under the\n"
             "current key; with index the offsets of the value records, a Container's into a\n"
             "bytearray as int64) up to the end record (done) or to a record left to the\n"
             "caller; named: a name record was read.");

static PyObject* records(PyObject* self, PyObject* args) {
  (void)self;
  PyObject* view;
  Py_ssize_t pos;
  int as_map, copies, squeeze, index;
  unsigned long long big;
  PyObject* values;
  PyObject* key;
  if (!PyArg_ParseTuple(args, "O!npppOUpK", &PyMemoryView_Type, &view, &pos, &as_map, &copies, &squeeze, &values,
                        &key, &index, &big))
    return NULL;
  if (as_map ? !PyDict_Check(values) : index ? !PyByteArray_Check(values) : !PyList_Check(values)) {
    PyErr_SetString(PyExc_TypeError,
                    "values must be a dict for a Map, a list for a Container and a bytearray for its index");
    return NULL;
  }
  const Py_buffer* buffer = PyMemoryView_GET_BUFFER(view);
  if (!PyBuffer_IsContiguous(buffer, 'C') || buffer->itemsize != 1 || pos < 0) {
    PyErr_SetString(PyExc_ValueError, "view must be a contiguous view of bytes, and pos not negative");
    return NULL;
  }
  /* Copies are the caller's own; only views share the stream's read-only bytes. */
  Walk walk = {view, (const unsigned char*)buffer->buf, buffer->len, buffer->readonly && !copies, as_map, copies,
               squeeze, index, big, 0};
  Py_INCREF(key);
  Outcome outcome = kTaken;
  while (outcome == kTaken) outcome = Record(&walk, &pos, &key, values);
  if (outcome == kFailed) {
    Py_DECREF(key);
    return NULL;
  }
  PyObject* result = Py_BuildValue("(nOOO)", pos, key, outcome == kEnd ? Py_True : Py_False,
                                   walk.named ? Py_True : Py_False);
  Py_DECREF(key);
  return result;
}

static PyMethodDef methods[] = {
    {"records", records, METH_VARARGS, records_doc},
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
  return PyModule_Create(&module);
}
