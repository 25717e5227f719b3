// kolvpy: the installation's Python interpreter, run with the command line it is given. It
// behaves like the python3 program (Py_BytesMain), except that the installation's own
// modules in "lib/python" beside the program's directory are always on the module path, so
// that "kolvpy -m zembrel..." finds them whatever the host's Python setup is.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// "lib/python" of the installation this program belongs to, symlinks resolved; empty when
// the program's path is unknown or the directory does not exist.
std::string InstallationModuleDir()
{
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::string();
    std::string dir(exe, size_t(n));
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return std::string();
    dir.resize(slash);
    dir += "/../lib/python";
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr) return std::string();
    return resolved;
}

// Puts dir first on the module path of the running interpreter. Done after initialisation:
// setting the search paths in the configuration would replace the computed ones (the
// standard library's) instead of adding to them. The script's own directory, which the main
// run puts in front later, still comes first, as with PYTHONPATH.
int PrependModuleDir(const std::string& dir)
{
    PyObject* path = PySys_GetObject("path");  // borrowed
    if (path == nullptr || !PyList_Check(path)) return -1;
    PyObject* entry = PyUnicode_DecodeFSDefault(dir.c_str());
    if (entry == nullptr) return -1;
    const int rc = PyList_Insert(path, 0, entry);
    Py_DECREF(entry);
    return rc;
}

// Ends the process as the interpreter would for a failed set-up: an exit request (after
// "--version" or "-h") gives its status, anything else the error text and status 1.
int FinishSetup(PyStatus status, PyConfig* config)
{
    PyConfig_Clear(config);
    if (PyStatus_IsExit(status)) return status.exitcode;
    Py_ExitStatusException(status);  // does not return
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    PyStatus status = PyConfig_SetBytesArgv(&config, argc, argv);
    if (PyStatus_Exception(status)) return FinishSetup(status, &config);
    status = Py_InitializeFromConfig(&config);
    if (PyStatus_Exception(status)) return FinishSetup(status, &config);
    PyConfig_Clear(&config);

    const std::string moduleDir = InstallationModuleDir();
    if (!moduleDir.empty() && PrependModuleDir(moduleDir) != 0) PyErr_Clear();
    return Py_RunMain();
}
