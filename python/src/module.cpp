// The veltrano Python module, on the C++ interface. Inputs are read through
// the buffer protocol where they lie, outputs are written straight into the
// bytes object that is returned, and the GIL is let go around long
// transforms and around file calls so that threads scale.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "veltrano.hpp"

namespace py = pybind11;

namespace {

// Below this a transform is cheaper than handing the GIL over and back.
constexpr std::size_t kReleaseGilBytes = std::size_t{64} << 10;

std::string TypeName(py::handle object) { return Py_TYPE(object.ptr())->tp_name; }

// A C-contiguous view of a bytes-like object, held while its bytes are in
// use: while it is held a bytearray cannot be resized, so a transform
// without the GIL never sees its memory move.
class View {
public:
    View(py::handle object, const char* what, bool writable) {
        if (!PyObject_CheckBuffer(object.ptr()))
            throw py::type_error(std::string(what) + " must be a bytes-like object, not '" +
                                 TypeName(object) + "'");
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_STRIDES) != 0) throw py::error_already_set();
        if (!PyBuffer_IsContiguous(&view_, 'C')) {
            PyBuffer_Release(&view_);
            PyErr_SetString(PyExc_BufferError,
                            (std::string(what) +
                             " must be a C-contiguous buffer; copy it first, for example with "
                             "bytes(x) or numpy.ascontiguousarray(x)")
                                .c_str());
            throw py::error_already_set();
        }
        if (writable && view_.readonly) {
            PyBuffer_Release(&view_);
            throw py::type_error(std::string(what) + " must be a writable buffer, and this '" +
                                 TypeName(object) +
                                 "' is read-only; use a bytearray, or encrypt() for new bytes");
        }
    }
    ~View() { PyBuffer_Release(&view_); }
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    std::size_t size() const { return static_cast<std::size_t>(view_.len); }
    std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(view_.buf), size()}; }
    std::span<std::byte> writable() const { return {static_cast<std::byte*>(view_.buf), size()}; }

private:
    Py_buffer view_{};
};

// Every key argument comes through here: a str as its UTF-8 bytes, anything
// bytes-like as it lies. A prepared key type would be accepted here too.
class KeyArgument {
public:
    explicit KeyArgument(py::handle key) {
        if (PyUnicode_Check(key.ptr())) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
            if (text == nullptr) throw py::error_already_set();
            bytes_ = {reinterpret_cast<const std::byte*>(text), static_cast<std::size_t>(size)};
        } else if (PyObject_CheckBuffer(key.ptr())) {
            view_.emplace(key, "key", false);
            bytes_ = view_->bytes();
        } else {
            throw py::type_error("key must be str or a bytes-like object, not '" + TypeName(key) + "'");
        }
        if (bytes_.empty()) throw py::value_error("key must not be empty");
    }

    std::span<const std::byte> bytes() const { return bytes_; }

private:
    std::optional<View> view_;
    std::span<const std::byte> bytes_;
};

// A new bytes object of the given size, to be filled in place: the only
// copy the output gets.
py::bytes NewBytes(std::size_t size, std::span<std::byte>& out) {
    PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (object == nullptr) throw py::error_already_set();
    out = {reinterpret_cast<std::byte*>(PyBytes_AS_STRING(object)), size};
    return py::reinterpret_steal<py::bytes>(object);
}

// Runs work with the GIL released when size makes that worth it.
template <typename Work>
void Run(std::size_t size, Work&& work) {
    if (size >= kReleaseGilBytes) {
        py::gil_scoped_release released;
        work();
    } else {
        work();
    }
}

py::bytes OneShot(py::handle key, py::handle data, bool encrypting) {
    const KeyArgument k(key);
    const View in(data, "data", false);
    std::span<std::byte> out;
    py::bytes result = NewBytes(in.size(), out);
    Run(in.size(), [&] {
        veltrano::Stream stream(k.bytes());
        if (encrypting)
            stream.encrypt(in.bytes(), out);
        else
            stream.decrypt(in.bytes(), out);
    });
    return result;
}

// A key stream for Python. All state changes happen with the GIL held; the
// busy mark covers the stretch without it, so that a second thread gets an
// error instead of sharing the tables or freeing them mid-transform.
class PyStream {
public:
    explicit PyStream(py::handle key) : stream_(std::in_place, KeyArgument(key).bytes()) {}

    py::bytes Transform(py::handle data, bool encrypting) {
        const View in(data, "data", false);
        std::span<std::byte> out;
        py::bytes result = NewBytes(in.size(), out);
        veltrano::Stream& stream = Acquire();
        const Busy busy(busy_);
        Run(in.size(), [&] {
            if (encrypting)
                stream.encrypt(in.bytes(), out);
            else
                stream.decrypt(in.bytes(), out);
        });
        return result;
    }

    py::object TransformInto(py::object buffer, bool encrypting) {
        {
            const View view(buffer, "buffer", true);
            veltrano::Stream& stream = Acquire();
            const Busy busy(busy_);
            Run(view.size(), [&] {
                if (encrypting)
                    stream.encrypt(view.writable());
                else
                    stream.decrypt(view.writable());
            });
        }
        return buffer;
    }

    void Close() {
        if (busy_) throw std::runtime_error("the stream is in use by another thread and cannot be closed");
        stream_.reset();  // the destructor wipes the tables
    }

    bool Closed() const { return !stream_; }

private:
    class Busy {
    public:
        explicit Busy(bool& flag) : flag_(flag) { flag_ = true; }
        ~Busy() { flag_ = false; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        bool& flag_;
    };

    veltrano::Stream& Acquire() {
        if (!stream_) throw py::value_error("the stream is closed");
        if (busy_)
            throw std::runtime_error(
                "the stream is in use by another thread: a Stream is not thread-safe, give each "
                "thread its own");
        return *stream_;
    }

    std::optional<veltrano::Stream> stream_;
    bool busy_ = false;
};

std::filesystem::path ToPath(py::handle path) {
    // os.fsencode takes str, bytes and os.PathLike, and gives the bytes the
    // system sees, undecodable names included.
    const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
    std::string name(encoded);
    // The system would stop reading the name at a NUL and open another file.
    if (name.find('\0') != std::string::npos) throw py::value_error("embedded null byte in a path");
    return std::filesystem::path(std::move(name));
}

py::object FromPath(const std::filesystem::path& path) {
    if (path.empty()) return py::none();
    return py::module_::import("os").attr("fsdecode")(py::bytes(path.native()));
}

// OSError picks its subclass from errno: FileExistsError, FileNotFoundError,
// PermissionError, IsADirectoryError and the rest.
[[noreturn]] void RaiseOSError(const std::filesystem::filesystem_error& error) {
    const int code = error.code().value();
    py::object raised =
        error.path2().empty()
            ? py::reinterpret_borrow<py::object>(PyExc_OSError)(code, error.code().message(),
                                                                FromPath(error.path1()))
            : py::reinterpret_borrow<py::object>(PyExc_OSError)(
                  code, error.code().message(), FromPath(error.path1()), py::none(), FromPath(error.path2()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
    throw py::error_already_set();
}

void TransformFile(py::handle src, py::handle dst, py::handle key, bool overwrite, bool encrypting) {
    const std::filesystem::path input = ToPath(src);
    const std::filesystem::path output = ToPath(dst);
    const KeyArgument k(key);
    veltrano::FileOptions options;
    options.overwrite = overwrite;
    std::optional<std::filesystem::filesystem_error> failure;
    {
        py::gil_scoped_release released;
        try {
            if (encrypting)
                veltrano::encrypt_file(input, output, k.bytes(), options);
            else
                veltrano::decrypt_file(input, output, k.bytes(), options);
        } catch (const std::filesystem::filesystem_error& error) {
            failure.emplace(error);
        }
    }
    if (failure) RaiseOSError(*failure);
}

}  // namespace

PYBIND11_MODULE(_veltrano, m) {
    // Every docstring below starts with its Python signature.
    py::options options;
    options.disable_function_signatures();

    m.doc() =
        "Veltrano: a keyed stream cipher on 32-bit little-endian words with ciphertext feedback.\n\n"
        "Ciphertext is exactly as long as the plaintext. There is no nonce and no authentication:\n"
        "the same key always gives the same key stream, and a wrong key or altered ciphertext\n"
        "quietly decrypts to wrong bytes.";

    m.def("encrypt", [](py::handle key, py::handle data) { return OneShot(key, data, true); },
          py::arg("key"), py::arg("data"),
          "encrypt(key, data) -> bytes\n\n"
          "Encrypts one buffer under a key. key is str (taken as UTF-8) or bytes-like; data is any\n"
          "C-contiguous bytes-like object (bytes, bytearray, memoryview, numpy array, array.array),\n"
          "read where it lies. Raises ValueError for an empty key, TypeError for other types and\n"
          "BufferError for a non-contiguous buffer.");
    m.def("decrypt", [](py::handle key, py::handle data) { return OneShot(key, data, false); },
          py::arg("key"), py::arg("data"),
          "decrypt(key, data) -> bytes\n\nDecrypts one buffer under a key; arguments as for encrypt().");

    py::class_<PyStream>(m, "Stream",
                         "Stream(key)\n\n"
                         "One key stream from its first byte. Each call moves it on by the bytes it\n"
                         "transforms, so a message cut into calls at any byte gives the same bytes\n"
                         "as one call over the whole. Use one stream for one direction.\n\n"
                         "A Stream is not thread-safe: give each thread its own (streams are\n"
                         "independent of each other). A call from a second thread while one runs\n"
                         "raises RuntimeError. close() wipes the tables; a Stream is a context\n"
                         "manager that closes on exit. It cannot be pickled or copied.")
        .def(py::init<py::handle>(), py::arg("key"))
        .def("encrypt", [](PyStream& s, py::handle data) { return s.Transform(data, true); },
             py::arg("data"), "encrypt(data) -> bytes\n\nEncrypts the next len(data) bytes of the stream.")
        .def("decrypt", [](PyStream& s, py::handle data) { return s.Transform(data, false); },
             py::arg("data"), "decrypt(data) -> bytes\n\nDecrypts the next len(data) bytes of the stream.")
        .def("encrypt_into", [](PyStream& s, py::object buffer) { return s.TransformInto(buffer, true); },
             py::arg("buffer"),
             "encrypt_into(buffer) -> buffer\n\n"
             "Encrypts a writable C-contiguous buffer in place and returns it. A read-only buffer\n"
             "raises TypeError, a non-contiguous one BufferError.")
        .def("decrypt_into", [](PyStream& s, py::object buffer) { return s.TransformInto(buffer, false); },
             py::arg("buffer"), "decrypt_into(buffer) -> buffer\n\nDecrypts a writable buffer in place and returns it.")
        .def("close", &PyStream::Close,
             "close()\n\nWipes and frees the stream's tables; later calls raise ValueError. Closing\n"
             "twice is harmless.")
        .def_property_readonly("closed", &PyStream::Closed, "True once close() was called.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](PyStream& s, py::args) { s.Close(); })
        .def("__reduce_ex__",
             [](const PyStream&, py::handle) -> py::object {
                 throw py::type_error(
                     "veltrano.Stream cannot be pickled: it holds a key stream's secret tables and "
                     "position; send the key and build a Stream where it is needed");
             })
        .def("__copy__",
             [](const PyStream&) -> py::object {
                 throw py::type_error(
                     "veltrano.Stream cannot be copied: two streams sharing one position would "
                     "repeat the key stream; build a new Stream from the key");
             })
        .def("__deepcopy__", [](const PyStream&, py::handle) -> py::object {
            throw py::type_error(
                "veltrano.Stream cannot be copied: two streams sharing one position would repeat "
                "the key stream; build a new Stream from the key");
        });

    const std::string fileDoc =
        " the file src into dst. src and dst are str, bytes or os.PathLike. The output\n"
        "is written beside dst and renamed into place only when complete, so a failure leaves no\n"
        "partial output. An existing dst raises FileExistsError unless overwrite is true; dst\n"
        "naming the input (also through a link) is refused. Failures raise OSError subclasses\n"
        "(FileNotFoundError, PermissionError, IsADirectoryError, ...) with errno and filename.";
    m.def("encrypt_file",
          [](py::handle src, py::handle dst, py::handle key, bool overwrite) {
              TransformFile(src, dst, key, overwrite, true);
          },
          py::arg("src"), py::arg("dst"), py::arg("key"), py::kw_only(), py::arg("overwrite") = false,
          ("encrypt_file(src, dst, key, *, overwrite=False) -> None\n\nEncrypts" + fileDoc).c_str());
    m.def("decrypt_file",
          [](py::handle src, py::handle dst, py::handle key, bool overwrite) {
              TransformFile(src, dst, key, overwrite, false);
          },
          py::arg("src"), py::arg("dst"), py::arg("key"), py::kw_only(), py::arg("overwrite") = false,
          ("decrypt_file(src, dst, key, *, overwrite=False) -> None\n\nDecrypts" + fileDoc).c_str());

    m.def("library_version", [] { return std::string(veltrano::version()); },
          "library_version() -> str\n\nThe cipher library's version string, \"Veltrano-w Version 1.00\".");
    m.attr("__version__") = VELTRANO_PACKAGE_VERSION;
}
