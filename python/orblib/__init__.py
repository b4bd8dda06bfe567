"""Python access to liborblib through its C interface (orblib/orblib.h).

    import orblib
    with orblib.Verifier() as verifier:
        for result in verifier.check_all(["jane@example.org", "joe@example.org"],
                                         sender="probe@example.org", timeout_ms=30000):
            print(result.address, result.code_name, result.comment)

Every text is a str (UTF-8 inside the library). Options are keyword
arguments with the names of orblib_options_set; what is left out comes from
the library's settings when the check starts.
"""

import ctypes
import os
from dataclasses import dataclass

from . import _library

__all__ = ["Error", "Result", "Verifier", "code_name", "set_default_smtp_port",
           "EXISTS", "BAD_SYNTAX", "NOT_EXIST_DNS", "NOT_EXIST_SMTP", "UNKNOWN", "FILTERED"]

EXISTS, BAD_SYNTAX, NOT_EXIST_DNS, NOT_EXIST_SMTP, UNKNOWN, FILTERED = range(6)
_TIMED_OUT, _STOPPED, _DISPOSABLE, _ROLE, _FREE_PROVIDER = 1, 2, 4, 8, 16
_ERR_TIMEOUT, _ERR_IDLE = -5, -6
_FIELDS = ("line", "address", "reason", "comment", "log", "exchanger", "reply", "suggestion")


def _load():
    path = os.environ.get("ORBLIB_LIBRARY") or _library.path()
    lib = ctypes.CDLL(path)
    p, u64, size = ctypes.c_void_p, ctypes.c_uint64, ctypes.c_size_t
    cstr, i = ctypes.c_char_p, ctypes.c_int
    for name, restype, argtypes in (
        ("orblib_code_name", cstr, [i]),
        ("orblib_status_text", cstr, [i]),
        ("orblib_options_new", p, []),
        ("orblib_options_free", None, [p]),
        ("orblib_options_set", i, [p, cstr, cstr]),
        ("orblib_verifier_new", p, [i]),
        ("orblib_verifier_free", None, [p]),
        ("orblib_submit", i, [p, cstr, p, ctypes.POINTER(u64)]),
        ("orblib_submit_all", i, [p, ctypes.POINTER(cstr), size, p, ctypes.POINTER(u64)]),
        ("orblib_stop", i, [p, u64]),
        ("orblib_stop_all", None, [p]),
        ("orblib_stop_queued", None, [p]),
        ("orblib_pending", size, [p]),
        ("orblib_next_result", i, [p, i, ctypes.POINTER(p)]),
        ("orblib_wait_result", i, [p, u64, i, ctypes.POINTER(p)]),
        ("orblib_result_free", None, [p]),
        ("orblib_result_id", u64, [p]),
        ("orblib_result_code", i, [p]),
        ("orblib_result_catch_all", i, [p]),
        ("orblib_result_flags", i, [p]),
        ("orblib_result_text", cstr, [p, i]),
        ("SetDefaultSmtpPort", None, [i]),
    ):
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


_lib = _load()


class Error(Exception):
    """A failed call of the C interface; `status` is its orblib_status."""

    def __init__(self, status, what):
        super().__init__(f"{what}: {_lib.orblib_status_text(status).decode()}")
        self.status = status


def _check(status, what):
    if status != 0:
        raise Error(status, what)


def code_name(code):
    """"exists", "bad_syntax", "not_exist_dns", "not_exist_smtp", "unknown" or "filtered"."""
    return _lib.orblib_code_name(code).decode()


def set_default_smtp_port(port):
    """The port of an exchanger that names none, for this process (default 25)."""
    _lib.SetDefaultSmtpPort(int(port))


@dataclass
class Result:
    id: int
    code: int
    line: str
    address: str
    reason: str
    comment: str
    log: str
    exchanger: str
    reply: str
    catch_all: int  # 0 not probed, 1 no, 2 yes
    timed_out: bool
    stopped: bool
    # Address quality flags; suggestion is a corrected address or "".
    disposable: bool
    role: bool
    free_provider: bool
    suggestion: str

    @property
    def code_name(self):
        return code_name(self.code)


def _take(handle):
    try:
        texts = {name: _lib.orblib_result_text(handle, n).decode("utf-8", "replace")
                 for n, name in enumerate(_FIELDS)}
        flags = _lib.orblib_result_flags(handle)
        return Result(id=_lib.orblib_result_id(handle), code=_lib.orblib_result_code(handle),
                      catch_all=_lib.orblib_result_catch_all(handle),
                      timed_out=bool(flags & _TIMED_OUT), stopped=bool(flags & _STOPPED),
                      disposable=bool(flags & _DISPOSABLE), role=bool(flags & _ROLE),
                      free_provider=bool(flags & _FREE_PROVIDER), **texts)
    finally:
        _lib.orblib_result_free(handle)


def _text(value):
    if isinstance(value, bool):
        return b"1" if value else b"0"
    return str(value).encode("utf-8")


class _Options:
    def __init__(self, options):
        self.handle = _lib.orblib_options_new()
        if not self.handle:
            raise MemoryError("orblib_options_new")
        try:
            for name, value in options.items():
                _check(_lib.orblib_options_set(self.handle, name.encode(), _text(value)), name)
        except Exception:
            self.close()
            raise

    def close(self):
        if self.handle:
            _lib.orblib_options_free(self.handle)
            self.handle = None


class Verifier:
    """Checks addresses on the library's threads; results come back as Result values.

    Use it in a `with` block or call close(): that stops what still runs.
    """

    def __init__(self, max_parallel=0):
        self._handle = _lib.orblib_verifier_new(int(max_parallel))
        if not self._handle:
            raise MemoryError("orblib_verifier_new")

    def close(self):
        if self._handle:
            _lib.orblib_verifier_free(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def submit(self, line, **options):
        """Starts one check; returns its id."""
        return self.submit_all([line], **options)[0]

    def submit_all(self, lines, **options):
        """Starts checks of many lines (grouped by domain); returns their ids in order."""
        encoded = [_text(line) for line in lines]
        array = (ctypes.c_char_p * len(encoded))(*encoded)
        ids = (ctypes.c_uint64 * len(encoded))()
        opts = _Options(options)
        try:
            _check(_lib.orblib_submit_all(self._handle, array, len(encoded), opts.handle, ids),
                   "submit")
        finally:
            opts.close()
        return list(ids)

    def wait(self, check_id, timeout_ms=-1):
        """The result of one check; raises Error (status -5) when it does not come in time."""
        handle = ctypes.c_void_p()
        _check(_lib.orblib_wait_result(self._handle, check_id, int(timeout_ms), ctypes.byref(handle)),
               "wait")
        return _take(handle)

    def next_result(self, timeout_ms=-1):
        """The next result of any check; None when no check is left or none came in time."""
        handle = ctypes.c_void_p()
        status = _lib.orblib_next_result(self._handle, int(timeout_ms), ctypes.byref(handle))
        if status in (_ERR_IDLE, _ERR_TIMEOUT):
            return None
        _check(status, "next_result")
        return _take(handle)

    def check(self, line, **options):
        """Checks one line and returns its Result."""
        return self.wait(self.submit(line, **options))

    def check_all(self, lines, **options):
        """Checks many lines; returns their Results in the order of the lines."""
        return [self.wait(check_id) for check_id in self.submit_all(lines, **options)]

    def stop(self, check_id):
        """Ends one check now (its result says stopped); False when it is unknown or done."""
        return _lib.orblib_stop(self._handle, check_id) == 0

    def stop_all(self):
        _lib.orblib_stop_all(self._handle)

    def stop_queued(self):
        """Ends the checks that have not started; the running ones go on."""
        _lib.orblib_stop_queued(self._handle)

    def pending(self):
        """Checks whose results have not been taken."""
        return _lib.orblib_pending(self._handle)
