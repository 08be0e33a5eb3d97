// Traceback entries that make a failure inside the module look like a frame of its
// source, with the code objects cached by line.
#include "module/module.h"

#include <frameobject.h>  // PyFrame_New; before 3.11 also the frame's fields

#include <cstring>

namespace {

struct TracebackCodeCacheEntry {
    PyCodeObject *code;  // strong
    int32_t line;
};

struct TracebackCodeCache {
    TracebackCodeCacheEntry *entries;  // sorted by line, lines unique
    int32_t count;
    int32_t max_count;
};

TracebackCodeCache cache;
constexpr int32_t CACHE_GROWTH = 64;

// First position whose line is not below `line`, or count. Needs count >= 1.
int32_t find_position(int32_t line) {
    if (line > cache.entries[cache.count - 1].line) return cache.count;
    int32_t lo = 0;
    int32_t hi = cache.count - 1;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int32_t probe = cache.entries[mid].line;
        if (probe == line) return mid;
        if (probe < line)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

PyCodeObject *cached_code(int32_t line) {
    if (line == 0 || cache.entries == nullptr) return nullptr;
    const int32_t p = find_position(line);
    if (p < cache.count && cache.entries[p].line == line) {
        Py_INCREF(cache.entries[p].code);
        return cache.entries[p].code;
    }
    return nullptr;
}

// A cache that cannot grow only costs the next failure at this line a new code object.
void cache_code(PyCodeObject *code, int32_t line) {
    if (line == 0) return;
    if (cache.entries == nullptr) {
        auto *const entries = static_cast<TracebackCodeCacheEntry *>(
            PyMem_Malloc(CACHE_GROWTH * sizeof(TracebackCodeCacheEntry)));
        if (entries == nullptr) return;
        Py_INCREF(code);
        entries[0] = {code, line};
        cache = {entries, 1, CACHE_GROWTH};
        return;
    }
    const int32_t p = find_position(line);
    if (p < cache.count && cache.entries[p].line == line) {
        Py_INCREF(code);
        Py_SETREF(cache.entries[p].code, code);
        return;
    }
    if (cache.count == cache.max_count) {
        const int32_t grown = cache.max_count + CACHE_GROWTH;
        auto *const entries = static_cast<TracebackCodeCacheEntry *>(
            PyMem_Realloc(cache.entries, grown * sizeof(TracebackCodeCacheEntry)));
        if (entries == nullptr) return;
        cache.entries = entries;
        cache.max_count = grown;
    }
    std::memmove(&cache.entries[p + 1], &cache.entries[p],
                 (cache.count - p) * sizeof(TracebackCodeCacheEntry));
    Py_INCREF(code);
    cache.entries[p] = {code, line};
    ++cache.count;
}

// The version-dependent part: from 3.11 on a code object needs real instructions and
// a line table for a traceback to show its line, and PyCode_NewEmpty builds exactly
// that; before, an empty code object with its first line set does.
PyCodeObject *make_code(const char *name, int32_t line) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyCode_NewEmpty(SOURCE_FILE_NAME, name, line);
#else
    PyObject *const file_name = PyUnicode_FromString(SOURCE_FILE_NAME);
    if (file_name == nullptr) return nullptr;
    PyObject *const function_name = PyUnicode_FromString(name);
    if (function_name == nullptr) {
        Py_DECREF(file_name);
        return nullptr;
    }
    PyObject *const empty_tuple = module_record.empty_tuple;
    PyObject *const empty_bytes = module_record.empty_bytes;
    PyCodeObject *const code =
        PyCode_New(0, 0, 0, 0, 0, empty_bytes, empty_tuple, empty_tuple, empty_tuple,
                   empty_tuple, empty_tuple, file_name, function_name, line, empty_bytes);
    Py_DECREF(file_name);
    Py_DECREF(function_name);
    return code;
#endif
}

void set_frame_line(PyFrameObject *frame, int32_t line) {
#if PY_VERSION_HEX < 0x030B0000
    frame->f_lineno = line;
#else
    // The line comes from the code object's line table; frames are opaque here.
    (void)frame;
    (void)line;
#endif
}

}  // namespace

void add_traceback_entry(const char *name, int32_t line) {
    PyThreadState *const thread_state = PyThreadState_Get();
    // Set aside while the entry's objects are made, so that no interpreter operation
    // runs with an exception pending.
    PendingException pending;

    PyCodeObject *code = cached_code(line);
    if (code == nullptr) {
        code = make_code(name, line);
        if (code == nullptr) {
            pending.restore_unless_raised();
            return;
        }
        cache_code(code, line);
    }
    PyFrameObject *const frame =
        PyFrame_New(thread_state, code, module_record.module_dict, nullptr);
    Py_DECREF(code);
    if (frame == nullptr) {
        pending.restore_unless_raised();
        return;
    }
    set_frame_line(frame, line);
    pending.restore();
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}
