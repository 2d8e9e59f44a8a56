#include "host_json.hpp"

namespace tovira::journal {

namespace {

using simdjson::dom::element_type;

PyObject *host_str(std::string_view text) {
    // simdjson has checked the UTF-8 and joined surrogate pairs, so strict
    // decoding cannot fail on its output.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

PyObject *host_list(simdjson::dom::array array) {
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(array.size()));
    if (!list)
        return nullptr;
    Py_ssize_t at = 0;
    for (simdjson::dom::element item : array) {
        PyObject *value = host_value(item);
        if (!value) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, at++, value);
    }
    return list;
}

PyObject *host_dict(simdjson::dom::object object) {
    PyObject *dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(object.size()));
    if (!dict)
        return nullptr;
    for (simdjson::dom::key_value_pair field : object) {
        PyObject *key = host_str(field.key);
        PyObject *value = key ? host_value(field.value) : nullptr;
        // Like the host's reader: a repeated key keeps its first place and
        // takes the later value.
        int failed = value ? PyDict_SetItem(dict, key, value) : -1;
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (failed) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

}  // namespace

PyObject *host_value(simdjson::dom::element value) {
    switch (value.type()) {
    case element_type::OBJECT:
        return host_dict(value.get_object().value_unsafe());
    case element_type::ARRAY:
        return host_list(value.get_array().value_unsafe());
    case element_type::STRING:
        return host_str(value.get_string().value_unsafe());
    case element_type::INT64:
        return PyLong_FromLongLong(value.get_int64().value_unsafe());
    case element_type::UINT64:
        return PyLong_FromUnsignedLongLong(value.get_uint64().value_unsafe());
    case element_type::DOUBLE:
        return PyFloat_FromDouble(value.get_double().value_unsafe());
    case element_type::BOOL:
        return Py_NewRef(value.get_bool().value_unsafe() ? Py_True : Py_False);
    case element_type::NULL_VALUE:
        return Py_NewRef(Py_None);
    }
    PyErr_SetString(PyExc_SystemError, "unknown JSON element type");
    return nullptr;
}

PyObject *host_time(const RecordTime &time) {
    switch (time.kind) {
    case RecordTime::Kind::int64:
        return PyLong_FromLongLong(time.i);
    case RecordTime::Kind::uint64:
        return PyLong_FromUnsignedLongLong(time.u);
    case RecordTime::Kind::real:
        return PyFloat_FromDouble(time.d);
    case RecordTime::Kind::boolean:
        return Py_NewRef(time.i ? Py_True : Py_False);
    case RecordTime::Kind::none:
        break;
    }
    return Py_NewRef(Py_None);
}

}  // namespace tovira::journal
