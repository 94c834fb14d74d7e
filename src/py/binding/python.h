// The one include of CPython's headers.
//
// The build defines Py_LIMITED_API (3.12) and PY_SSIZE_T_CLEAN, so the
// module uses only the stable ABI and loads in every CPython from 3.12 on.
// Nothing outside src/py/ includes this file.
#pragma once

#include <Python.h>
