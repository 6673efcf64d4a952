// The veltrano Python module, on the C++ interface. Inputs are read through
// the buffer protocol where they lie, outputs are written straight into the
// bytes object that is returned, and the GIL is let go around long
// transforms and around file calls so that threads scale.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "veltrano.hpp"

namespace py = pybind11;

namespace {

// Below this a transform is cheaper than handing the GIL over and back.
constexpr std::size_t kReleaseGilBytes = std::size_t{64} << 10;

// Used for error messages only. tp_name belongs to the type object; returning a std::string copies
// it, so the message does not depend on the type staying alive.
std::string TypeName(py::handle object) { return Py_TYPE(object.ptr())->tp_name; }

// The C++ object behind a Key or a Stream. One made by __new__ alone has
// none: pybind11 would hand over storage that no constructor ever set up,
// so every entry that takes one comes through here, before any cast.
template <typename T>
T& Constructed(py::handle object, const char* name) {
    // This has to come first: the cast to pybind11's instance struct below is only valid for an
    // object of a pybind11 class. With a plain int, the layout read there would be nonsense.
    if (!py::isinstance<T>(object))
        throw py::type_error(std::string("expected a ") + name + ", not '" + TypeName(object) + "'");
    auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
    // The holder is the smart pointer that pybind11 sets up once __init__ has made the C++ object.
    // After Key.__new__(Key) the Python object exists but its holder flag is unset, so the call
    // ends here with a TypeError.
    if (!instance->get_value_and_holder(py::detail::get_type_info(typeid(T))).holder_constructed())
        throw py::type_error(std::string(name) + " was never constructed: make one with " + name +
                             "(key)");
    // The reference points into the Python object and takes no count of its own, so it is good
    // only while the caller keeps that object alive.
    return object.cast<T&>();
}

// Also called just for its check, with the result ignored, by methods that go on to raise an error
// of their own.
const veltrano::Key& KeyOf(py::handle object) { return Constructed<veltrano::Key>(object, "veltrano.Key"); }

// A C-contiguous view of a bytes-like object, held while its bytes are in
// use: while it is held a bytearray cannot be resized, so a transform
// without the GIL never sees its memory move.
class View {
public:
    // Takes the buffer first and judges it afterwards, so each refusal can name the argument and
    // say what to pass instead. When the constructor returns, exactly one buffer export is held,
    // and the destructor gives it back.
    View(py::handle object, const char* what, bool writable) {
        if (!PyObject_CheckBuffer(object.ptr()))
            throw py::type_error(std::string(what) + " must be a bytes-like object, not '" +
                                 TypeName(object) + "'");
        // PyBUF_STRIDES lets an exporter hand over strided memory instead of refusing it, which
        // leaves the contiguity check, with its own message, to the next step. PyBUF_WRITABLE is
        // not asked for, so a read-only object also gets this far and is told apart by
        // view_.readonly.
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_STRIDES) != 0) throw py::error_already_set();
        // A slice such as memoryview(b)[::2] fails here: its bytes lie apart, while size() and the
        // spans below describe one unbroken run starting at buf.
        if (!PyBuffer_IsContiguous(&view_, 'C')) {
            // Released by hand because C++ runs no destructor for an object whose constructor
            // throws. Without this the export would stay, and a bytearray could never be resized
            // again. The same holds for the read-only refusal below.
            PyBuffer_Release(&view_);
            PyErr_SetString(PyExc_BufferError,
                            (std::string(what) +
                             " must be a C-contiguous buffer; copy it first, for example with "
                             "bytes(x) or numpy.ascontiguousarray(x)")
                                .c_str());
            throw py::error_already_set();
        }
        // Only in-place transforms ask for a writable view. Writing through a read-only one would
        // change an immutable object such as bytes, which other code may share or have hashed.
        if (writable && view_.readonly) {
            PyBuffer_Release(&view_);
            throw py::type_error(std::string(what) + " must be a writable buffer, and this '" +
                                 TypeName(object) +
                                 "' is read-only; use a bytearray, or encrypt() for new bytes");
        }
    }
    // Needs the GIL, as it touches the exporter's Python object. The callers here keep their views
    // outside the stretch that runs without it, so the GIL is back by the time this runs.
    ~View() { PyBuffer_Release(&view_); }
    // A copy would release the same Py_buffer a second time, so a View stays where it was built.
    // KeyArgument therefore builds its own in place with emplace().
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // len counts bytes, not items: an array of ten 4-byte integers gives 40, and all 40 bytes are
    // transformed.
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }
    std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(view_.buf), size()}; }
    // Does not look at the read-only flag again. Call it only on a view that was built with
    // writable set to true.
    std::span<std::byte> writable() const { return {static_cast<std::byte*>(view_.buf), size()}; }

private:
    // Filled by PyObject_GetBuffer in the constructor. The pointer and length handed out by the
    // accessors hold only while this export does.
    Py_buffer view_{};
};

// Every key argument comes through here: a veltrano.Key as it is, a str as
// its UTF-8 bytes, anything bytes-like as it lies. It converts to the C++
// interface's KeyRef, naming the Key when it is one, so a prepared key is
// never set up again.
class KeyArgument {
public:
    // Ends in one of two states: prepared_ set and bytes_ empty for a Key, or prepared_ null and
    // bytes_ not empty for a str or a buffer. Everything else throws. The order matters little for
    // the result, but a Key is tested first because it needs no look at its bytes. Must run with
    // the GIL held.
    explicit KeyArgument(py::handle key) {
        if (py::isinstance<veltrano::Key>(key)) {
            // A reference of our own: the Key stays alive while the GIL is out.
            held_ = py::reinterpret_borrow<py::object>(key);
            // Being an instance of Key is not enough, since one made by __new__ alone passes that
            // test too. KeyOf() also checks that it was constructed before its address is kept.
            prepared_ = &KeyOf(held_);
            if (!*prepared_) throw py::value_error("the key is not usable");
            return;
        }
        if (PyUnicode_Check(key.ptr())) {
            Py_ssize_t size = 0;
            // The UTF-8 text is cached inside the str object and owned by it, so the span stays
            // good as long as the str does; the arguments of the running call keep it alive. A str
            // that has no UTF-8 form, such as one with a lone surrogate, gives null with the
            // Python error already set.
            const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
            if (text == nullptr) throw py::error_already_set();
            bytes_ = {reinterpret_cast<const std::byte*>(text), static_cast<std::size_t>(size)};
        } else if (PyObject_CheckBuffer(key.ptr())) {
            // The view lives in a member, not in a local, since bytes_ points into it and has to
            // outlast this constructor. Any exporter is accepted here, read-only ones included.
            view_.emplace(key, "key", false);
            bytes_ = view_->bytes();
        } else {
            throw py::type_error("key must be a veltrano.Key, str or a bytes-like object, not '" +
                                 TypeName(key) + "'");
        }
        // Reached only by the str and buffer branches; a Key returned earlier, with bytes_ left
        // empty on purpose.
        if (bytes_.empty()) throw py::value_error("key must not be empty");
    }

    // True for a Key, in which case bytes() is empty and must not be used as key material.
    bool prepared() const { return prepared_ != nullptr; }
    std::span<const std::byte> bytes() const { return bytes_; }

    // What the library takes; valid while this argument lives.
    operator veltrano::KeyRef() const {
        // Looks only at C++ members and no Python object, so the conversion may also run while the
        // GIL is released, as it does in OneShot() and FileCall().
        if (prepared_ != nullptr) return *prepared_;
        return bytes_;
    }

private:
    // Set only for a Key. It is what keeps the pointer in prepared_ valid.
    py::object held_;
    const veltrano::Key* prepared_ = nullptr;
    std::optional<View> view_;
    // Borrowed memory: it lies either in the str's cached UTF-8 text or in the buffer held by
    // view_.
    std::span<const std::byte> bytes_;
};

// A new bytes object of the given size, to be filled in place: the only
// copy the output gets.
py::bytes NewBytes(std::size_t size, std::span<std::byte>& out) {
    // With a null source the bytes are left uninitialised, so the caller has to fill the whole
    // span before the object reaches Python code. Writing into a bytes object is allowed only
    // during this time, while nobody else has seen it. For size 0 CPython may return its shared
    // empty object, which is harmless as the span then has no byte to write.
    PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (object == nullptr) throw py::error_already_set();
    out = {reinterpret_cast<std::byte*>(PyBytes_AS_STRING(object)), size};
    // The call above returned a new reference. Stealing it hands that one count to the result, so
    // an exception on the way drops the object and frees it.
    return py::reinterpret_steal<py::bytes>(object);
}

// Runs work with the GIL released when size makes that worth it.
template <typename Work>
void Run(std::size_t size, Work&& work) {
    // The limit itself counts as large: 65536 bytes run without the GIL, 65535 with it. The work
    // must therefore never touch a Python object, whatever its size.
    if (size >= kReleaseGilBytes) {
        // Its destructor takes the GIL back when the block is left, also when work() throws, so an
        // exception reaches pybind11 with the GIL held.
        py::gil_scoped_release released;
        work();
    } else {
        work();
    }
}

// Everything that needs Python (key, input view, output object) is made before Run(), and the
// lambda sees only C++ references and spans. If the transform throws, the half-filled result is
// dropped and never returned.
py::bytes OneShot(py::handle key, py::handle data, veltrano::Direction direction) {
    const KeyArgument k(key);
    const View in(data, "data", false);
    std::span<std::byte> out;
    py::bytes result = NewBytes(in.size(), out);
    Run(in.size(), [&] {
        // Built inside the lambda so that, for large data, the key setup runs without the GIL as
        // well. The stream is gone when the lambda ends, so each call starts the key stream at its
        // first byte.
        veltrano::Stream stream(k);
        stream.transform(in.bytes(), out, direction);
    });
    return result;
}

// A key stream for Python. All state changes happen with the GIL held; the
// busy mark covers the stretch without it, so that a second thread gets an
// error instead of sharing the tables or freeing them mid-transform.
class PyStream {
public:
    explicit PyStream(py::handle key) {
        // The temporary KeyArgument lives to the end of this statement, which covers its
        // conversion to KeyRef and the construction of the stream inside the optional. The key's
        // buffer is released right after.
        stream_.emplace(KeyArgument(key));
    }

    // The output is as long as the input and is written from a separate buffer, so the caller's
    // data stays as it was.
    py::bytes Transform(py::handle data, veltrano::Direction direction) {
        const View in(data, "data", false);
        std::span<std::byte> out;
        py::bytes result = NewBytes(in.size(), out);
        // Comes after the view and the allocation because those may run other Python code, which
        // could close the stream. From this check to the busy mark on the next line no Python code
        // runs and the GIL stays held, so no other thread can get in between the two.
        veltrano::Stream& stream = Acquire();
        // Declared last, so it is destroyed first: the mark is cleared once Run() has the GIL
        // back, and also when the transform throws. Otherwise one failed call would leave the
        // stream refusing all later ones.
        const Busy busy(busy_);
        Run(in.size(), [&] { stream.transform(in.bytes(), out, direction); });
        return result;
    }

    // Holds its own reference to the buffer object and returns that same object, so callers can
    // chain on it. Nothing is allocated for the output.
    py::object TransformInto(py::object buffer, veltrano::Direction direction) {
        {
            // The inner scope gives the export back before the return, so the object handed to the
            // caller is no longer pinned by this call and a bytearray can be resized again.
            const View view(buffer, "buffer", true);
            veltrano::Stream& stream = Acquire();
            const Busy busy(busy_);
            // The one span is both input and output here; a failure part way through may leave the
            // buffer partly transformed.
            Run(view.size(), [&] { stream.transform(view.writable(), direction); });
        }
        return buffer;
    }

    void Close() {
        // Another thread may be inside Run() without the GIL, reading the tables through the
        // reference from Acquire(). This refusal is what keeps that reference valid until the call
        // ends.
        if (busy_) throw std::runtime_error("the stream is in use by another thread and cannot be closed");
        // Does nothing on a stream that is already closed, so close() followed by the end of a
        // with block is fine.
        stream_.reset();  // the destructor wipes the tables
    }

    bool Closed() const { return !stream_; }

private:
    class Busy {
    public:
        // Sets the flag without testing it: Acquire() has to be called first, as a second mark on
        // a busy stream would be cleared too early by whichever call ends first.
        explicit Busy(bool& flag) : flag_(flag) { flag_ = true; }
        ~Busy() { flag_ = false; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        bool& flag_;
    };

    // Every transform enters through here. The two refusals cannot both apply, since Close() will
    // not empty the optional while a call is marked busy.
    veltrano::Stream& Acquire() {
        if (!stream_) throw py::value_error("the stream is closed");
        if (busy_)
            throw std::runtime_error(
                "the stream is in use by another thread: a Stream is not thread-safe, give each "
                "thread its own");
        return *stream_;
    }

    // Empty means closed for good: only the constructor fills it.
    std::optional<veltrano::Stream> stream_;
    // A plain bool is enough because it is read and written only with the GIL held.
    bool busy_ = false;
};

// The counterpart of KeyOf() for streams. The methods bound below take a bare handle and call
// this, as a PyStream& parameter would let pybind11 cast before the check.
PyStream& StreamOf(py::handle object) { return Constructed<PyStream>(object, "veltrano.Stream"); }

std::filesystem::path ToPath(py::handle path) {
    // os.fsencode takes str, bytes and os.PathLike, and gives the bytes the
    // system sees, undecodable names included.
    const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
    // Built from the bytes object's full length, so a NUL inside the name survives the copy and
    // the search below can find it.
    std::string name(encoded);
    // The system would stop reading the name at a NUL and open another file.
    if (name.find('\0') != std::string::npos) throw py::value_error("embedded null byte in a path");
    return std::filesystem::path(std::move(name));
}

// The way back from ToPath(): fsdecode turns undecodable bytes into surrogate escapes, so the name
// can be passed to a file call again. The result is a str even when the caller gave bytes. An
// empty path becomes None, which OSError takes as no filename.
py::object FromPath(const std::filesystem::path& path) {
    if (path.empty()) return py::none();
    return py::module_::import("os").attr("fsdecode")(py::bytes(path.native()));
}

// OSError picks its subclass from errno: FileExistsError, FileNotFoundError,
// PermissionError, IsADirectoryError and the rest. Its text is the
// system's for the code, except where that says nothing of why: EINVAL for
// an output that is the input or is no regular file, a tree's output inside
// or above its input, and EIO for an input
// that shrank while it was read, which is no failure of the device. There
// the library's own words stand in.
std::string Strerror(const veltrano::FileError& error) {
    using Reason = veltrano::FileError::Reason;
    // The errno stays the same for these four reasons; only the text differs. A reason that is not
    // listed falls to the system's message for the code.
    switch (error.reason()) {
        case Reason::same_file:
        case Reason::nested_tree:
        case Reason::not_regular:
        case Reason::shrank: return std::string(veltrano::FileError::words(error.reason()));
        default: return error.code().message();
    }
}

py::object NewOSError(const veltrano::FileError& error) {
    const int code = error.code().value();
    const py::object oserror = py::reinterpret_borrow<py::object>(PyExc_OSError);
    // The type called is always OSError itself. Python looks at the errno and returns the fitting
    // subclass, so ENOENT comes back as a FileNotFoundError.
    if (error.path2().empty()) return oserror(code, Strerror(error), FromPath(error.path1()));
    // OSError takes its second filename as the fifth argument. The fourth is winerror, which means
    // nothing outside Windows, so None fills the place.
    return oserror(code, Strerror(error), FromPath(error.path1()), py::none(), FromPath(error.path2()));
}

[[noreturn]] void Raise(const py::object& exception) {
    // The type is read from the object because OSError may have returned a subclass.
    // error_already_set then picks up the error just set, and pybind11 restores it when the call
    // returns to Python.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

// (src, dst) pairs from any iterable of two-item sequences of paths.
std::vector<veltrano::FilePair> ToPairs(py::handle pairs) {
    // The iterable is used up and every path converted before any file is touched, so a bad item
    // late in a generator stops the whole call with nothing written.
    std::vector<veltrano::FilePair> result;
    for (py::handle item : py::iter(pairs)) {
        // str and bytes are sequences too, so they are ruled out by name: "ab" has length 2 and
        // would otherwise pass as the pair of paths "a" and "b". An item without a length, such as
        // a generator, fails the sequence test.
        if (!PySequence_Check(item.ptr()) || PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr()) ||
            PySequence_Size(item.ptr()) != 2)
            throw py::type_error("each item of pairs must be a (src, dst) pair of paths, not '" +
                                 TypeName(item) + "'");
        const py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
        result.emplace_back(ToPath(pair[0]), ToPath(pair[1]));
    }
    return result;
}

// Every file call, one file or many, goes through the batch helper. The
// failures come back as OSErrors once every file was attempted: one file's
// alone, several as an ExceptionGroup (the first alone before Python 3.11).
void FileCall(const std::vector<veltrano::FilePair>& pairs, const KeyArgument& key,
                    bool overwrite, unsigned jobs, veltrano::Direction direction, bool single) {
    veltrano::FileOptions options;
    options.overwrite = overwrite;
    // Declared outside the block without the GIL, since the failure has to be carried over to
    // where Python objects may be made again.
    std::optional<veltrano::FilesError> failure;
    {
        // Released whatever the file sizes, unlike in Run(), as file calls can block. Inside this
        // block only C++ data is used: paths, options and the key, whose memory the KeyArgument
        // keeps in place.
        py::gil_scoped_release released;
        try {
            veltrano::transform_files(pairs, key, direction, options, {.threads = jobs});
        } catch (const veltrano::FilesError& error) {
            // Copied out, because building the OSErrors here would touch Python without the GIL.
            // Other exceptions, such as std::bad_alloc, pass through, and the GIL is taken back as
            // the stack unwinds.
            failure.emplace(error);
        }
    }
    if (!failure) return;
    const auto& failures = failure->failures();
    const py::module_ builtins = py::module_::import("builtins");
    // What decides is the entry point, not the number of failures: a batch of five with one
    // failure still raises a group, reading "1 of 5 files failed". Raise() does not return, so the
    // code below runs only for a batch on a Python that has ExceptionGroup.
    if (single || !py::hasattr(builtins, "ExceptionGroup"))
        Raise(NewOSError(failures.front().error));
    py::list errors;
    for (const auto& f : failures) errors.append(NewOSError(f.error));
    Raise(builtins.attr("ExceptionGroup")(std::to_string(failures.size()) + " of " +
                                              std::to_string(pairs.size()) + " files failed",
                                          errors));
}

void OneFile(py::handle src, py::handle dst, py::handle key, bool overwrite,
                   veltrano::Direction direction) {
    // The paths are converted before the key is looked at, so with both wrong the caller hears
    // about the path.
    const std::vector<veltrano::FilePair> pairs = {{ToPath(src), ToPath(dst)}};
    // The temporary KeyArgument lives until FileCall() returns, which covers the whole stretch
    // without the GIL. One job is all a single pair can use.
    FileCall(pairs, KeyArgument(key), overwrite, 1, direction, true);
}

void ManyFiles(py::handle pairs, py::handle key, bool overwrite, long long jobs,
                   veltrano::Direction direction) {
    const std::vector<veltrano::FilePair> list = ToPairs(pairs);
    const KeyArgument k(key);
    // jobs arrives as a long long so that a negative or too large number gets this message instead
    // of being changed by the cast below. With a 32-bit unsigned, 4294967296 would turn into 0 and
    // silently mean every CPU.
    if (jobs < 0 || jobs > std::numeric_limits<unsigned>::max())
        throw py::value_error("jobs must be 0 (every usable CPU) or a positive number of threads");
    FileCall(list, k, overwrite, static_cast<unsigned>(jobs), direction, false);
}

// A tree: its plan and its files through the batch, as plain lists for
// the package to shape: (done, skipped, failed, errors), errors the
// OSErrors of what failed, in the order of failed.
py::tuple TreeCall(py::handle src, py::handle dst, py::handle key, py::handle suffix, bool overwrite,
                   long long jobs, veltrano::Direction direction) {
    const std::filesystem::path source = ToPath(src), destination = ToPath(dst);
    veltrano::TreeOptions tree;
    // ToPath() would also take an os.PathLike, which makes no sense as a suffix, so the two
    // accepted types are checked first.
    if (!py::isinstance<py::str>(suffix) && !py::isinstance<py::bytes>(suffix))
        throw py::type_error("suffix must be str or bytes, not '" + TypeName(suffix) + "'");
    // Goes through ToPath() for its encoding and its NUL check, so the suffix is compared and
    // added as the same bytes that the file names are made of.
    tree.suffix = ToPath(suffix).string();
    const KeyArgument k(key);
    if (jobs < 0 || jobs > std::numeric_limits<unsigned>::max())
        throw py::value_error("jobs must be 0 (every usable CPU) or a positive number of threads");
    veltrano::FileOptions options;
    options.overwrite = overwrite;
    // The call below has three outcomes: it returns a result, it throws a TreeError that carries
    // both a result and the failed files, or it throws a FileError and there is no result at all.
    veltrano::TreeResult result;
    std::optional<veltrano::TreeError> failure;
    std::optional<veltrano::FileError> refused;  // the tree as a whole, before anything was made
    {
        py::gil_scoped_release released;
        try {
            result = veltrano::transform_tree(source, destination, k, direction, options, tree,
                                              {.threads = static_cast<unsigned>(jobs)});
        } catch (const veltrano::TreeError& error) {
            failure.emplace(error);
            // Without this copy the files that did succeed, and what was skipped, would be missing
            // from the lists when any other file failed.
            result = error.result();
        } catch (const veltrano::FileError& error) {
            refused.emplace(error);
        }
    }
    // The only failure raised from here once the library has been called. Failures of single files
    // go back in the returned tuple instead, and it is left to the caller to raise them.
    if (refused) Raise(NewOSError(*refused));
    py::list done, skipped, failed, errors;
    for (const auto& [from, to] : result.done) done.append(py::make_tuple(FromPath(from), FromPath(to)));
    for (const auto& skip : result.skipped) {
        // The strings are part of what Python sees. Any reason other than the first two comes out
        // as "no_suffix", so a new enumerator needs its own branch here.
        const char* reason = skip.reason == veltrano::TreeSkip::Reason::symbolic_link  ? "symbolic_link"
                             : skip.reason == veltrano::TreeSkip::Reason::special_file ? "special_file"
                                                                                       : "no_suffix";
        skipped.append(py::make_tuple(FromPath(skip.path), reason));
    }
    const py::object oserror = py::reinterpret_borrow<py::object>(PyExc_OSError);
    // failed and errors grow in step, so the entry at one index in errors belongs to the path at
    // that index in failed. These entries from the result come first, and the files that failed in
    // the batch follow.
    for (const auto& f : result.failed) {
        failed.append(FromPath(f.path));
        // These entries carry a plain error code and one path, not a FileError, so NewOSError()
        // does not fit and the OSError is built directly.
        errors.append(oserror(f.error.value(), f.error.message(), FromPath(f.path)));
    }
    if (failure) {
        for (const auto& f : failure->failures()) {
            // f.index is a position in the batch's own list of files, not in the failures: a
            // failure with index 3 names files()[3], and .first of that pair is its source path.
            failed.append(FromPath(failure->files()[f.index].first));
            errors.append(NewOSError(f.error));
        }
    }
    return py::make_tuple(done, skipped, failed, errors);
}

}  // namespace

PYBIND11_MODULE(_veltrano, m) {
    // Every docstring below starts with its Python signature.
    py::options options;
    // Stays in force while the options object lives, that is to the end of this function. Without
    // it pybind11 would put a generated signature above each handwritten one.
    options.disable_function_signatures();

    m.doc() =
        "Veltrano: a keyed stream cipher on 32-bit little-endian words with ciphertext feedback.\n\n"
        "Ciphertext is exactly as long as the plaintext. There is no nonce and no authentication:\n"
        "the same key always gives the same key stream, and a wrong key or altered ciphertext\n"
        "quietly decrypts to wrong bytes.";

    // The arguments are bare handles, so pybind11 accepts any object and converts nothing. The
    // type checks and their messages come from KeyArgument and View.
    m.def("encrypt", [](py::handle key, py::handle data) { return OneShot(key, data, veltrano::Direction::encrypt); },
          py::arg("key"), py::arg("data"),
          "encrypt(key, data) -> bytes\n\n"
          "Encrypts one buffer under a key. key is a veltrano.Key, str (taken as UTF-8) or\n"
          "bytes-like; data is any C-contiguous bytes-like object (bytes, bytearray, memoryview,\n"
          "numpy array, array.array), read where it lies. Raises ValueError for an empty key, TypeError for other types and\n"
          "BufferError for a non-contiguous buffer.");
    m.def("decrypt", [](py::handle key, py::handle data) { return OneShot(key, data, veltrano::Direction::decrypt); },
          py::arg("key"), py::arg("data"),
          "decrypt(key, data) -> bytes\n\nDecrypts one buffer under a key; arguments as for encrypt().");

    py::class_<veltrano::Key>(m, "Key",
                              "Key(key)\n\n"
                              "A key set up once, for many messages, streams or files under it. key is\n"
                              "str (taken as UTF-8) or bytes-like; an empty key raises ValueError. Every\n"
                              "function that takes a key takes a Key too and gives the same bytes as for\n"
                              "the key itself, without setting it up again: for many short messages that\n"
                              "is most of their cost.\n\n"
                              "A Key never changes, so threads may share one. It cannot be pickled or\n"
                              "copied: build one in each process from the key read there (from a key\n"
                              "file, rather than sent in a task). Its tables are wiped when it is freed.")
        .def(py::init([](py::handle key) {
                 const KeyArgument k(key);
                 // For a Key, k.bytes() is empty, so going on would set up a key from no bytes at
                 // all.
                 if (k.prepared()) throw py::type_error("key is already a veltrano.Key; use it as it is");
                 std::unique_ptr<veltrano::Key> made;
                 // Measured by the length of the key itself, so only a key of 64 KiB or more is
                 // set up without the GIL. The object is owned by a unique_ptr from the start and
                 // is freed if anything throws before pybind11 takes it over.
                 Run(k.bytes().size(), [&] { made = std::make_unique<veltrano::Key>(k.bytes()); });
                 return made;
             }),
             py::arg("key"))
        .def("__reduce_ex__",
             [](py::handle self, py::handle) -> py::object {
                 // Called for its check alone: a wrong type or a Key that was never constructed is
                 // reported as such, before the general refusal. The same goes for the two copy
                 // methods.
                 KeyOf(self);
                 throw py::type_error(
                     "veltrano.Key cannot be pickled: it holds a key's secret tables; read the key "
                     "where it is needed and build a Key there");
             })
        .def("__copy__",
             [](py::handle self) -> py::object {
                 KeyOf(self);
                 throw py::type_error(
                     "veltrano.Key cannot be copied: it never changes, so share the same Key "
                     "instead (it is thread-safe)");
             })
        .def("__deepcopy__", [](py::handle self, py::handle) -> py::object {
            KeyOf(self);
            throw py::type_error(
                "veltrano.Key cannot be copied: it never changes, so share the same Key instead "
                "(it is thread-safe)");
        });

    // Bound to PyStream, not to veltrano::Stream, so that every call from Python passes the closed
    // and busy checks.
    py::class_<PyStream>(m, "Stream",
                         "Stream(key)\n\n"
                         "One key stream from its first byte. Each call moves it on by the bytes it\n"
                         "transforms, so a message cut into calls at any byte gives the same bytes\n"
                         "as one call over the whole. Use one stream for one direction. key is as\n"
                         "for encrypt(); from a veltrano.Key the stream only copies its tables.\n\n"
                         "A Stream is not thread-safe: give each thread its own (streams are\n"
                         "independent of each other). A call from a second thread while one runs\n"
                         "raises RuntimeError. close() wipes the tables; a Stream is a context\n"
                         "manager that closes on exit. It cannot be pickled or copied.")
        .def(py::init<py::handle>(), py::arg("key"))
        .def("encrypt", [](py::handle s, py::handle data) { return StreamOf(s).Transform(data, veltrano::Direction::encrypt); },
             py::arg("data"), "encrypt(data) -> bytes\n\nEncrypts the next len(data) bytes of the stream.")
        .def("decrypt", [](py::handle s, py::handle data) { return StreamOf(s).Transform(data, veltrano::Direction::decrypt); },
             py::arg("data"), "decrypt(data) -> bytes\n\nDecrypts the next len(data) bytes of the stream.")
        .def("encrypt_into", [](py::handle s, py::object buffer) { return StreamOf(s).TransformInto(buffer, veltrano::Direction::encrypt); },
             py::arg("buffer"),
             "encrypt_into(buffer) -> buffer\n\n"
             "Encrypts a writable C-contiguous buffer in place and returns it. A read-only buffer\n"
             "raises TypeError, a non-contiguous one BufferError.")
        .def("decrypt_into", [](py::handle s, py::object buffer) { return StreamOf(s).TransformInto(buffer, veltrano::Direction::decrypt); },
             py::arg("buffer"), "decrypt_into(buffer) -> buffer\n\nDecrypts a writable buffer in place and returns it.")
        .def("close", [](py::handle s) { StreamOf(s).Close(); },
             "close()\n\nWipes and frees the stream's tables; later calls raise ValueError. Closing\n"
             "twice is harmless.")
        .def_property_readonly("closed", [](py::handle s) { return StreamOf(s).Closed(); }, "True once close() was called.")
        .def("__enter__",
             [](py::object self) {
                 // Checks only that the object was constructed. A closed stream can still be
                 // entered; the first transform on it is what raises ValueError.
                 StreamOf(self);
                 // Gives back the same object, so "with Stream(key) as s" binds the stream that
                 // __exit__ will close.
                 return self;
             })
        .def("__exit__", [](py::handle s, py::args) { StreamOf(s).Close(); })
        .def("__reduce_ex__",
             [](py::handle self, py::handle) -> py::object {
                 // As with Key, only the check matters and the reference is dropped. A closed
                 // stream gets the same refusal as an open one.
                 StreamOf(self);
                 throw py::type_error(
                     "veltrano.Stream cannot be pickled: it holds a key stream's secret tables and "
                     "position; read the key where it is needed and build a Stream there");
             })
        .def("__copy__",
             [](py::handle self) -> py::object {
                 StreamOf(self);
                 throw py::type_error(
                     "veltrano.Stream cannot be copied: two streams sharing one position would "
                     "repeat the key stream; build a new Stream from the key");
             })
        .def("__deepcopy__", [](py::handle self, py::handle) -> py::object {
            StreamOf(self);
            throw py::type_error(
                "veltrano.Stream cannot be copied: two streams sharing one position would repeat "
                "the key stream; build a new Stream from the key");
        });

    // Starts with a space and in the middle of a sentence, because each function puts its
    // signature and its verb, "Encrypts" or "Decrypts", in front. Keep wording that fits only one
    // direction out of it.
    const std::string fileDoc =
        " the file src into dst. src and dst are str, bytes or os.PathLike.\n\n"
        "Only a regular file is ever written, and always whole: the bytes go to a temporary beside\n"
        "dst that takes dst's name only when complete, so a failure leaves no partial output and\n"
        "an existing dst as it was. An existing regular dst raises FileExistsError unless\n"
        "overwrite is true; anything else there (a device, a FIFO, /dev/stdout) is never\n"
        "replaced: OSError with errno EINVAL and \"veltrano: not a regular file, never replaced\";\n"
        "a directory raises IsADirectoryError, and the input itself OSError with errno EINVAL.\n"
        "Other failures raise OSError subclasses (FileNotFoundError, PermissionError, ...) with\n"
        "errno and filename. The rules in full: the project's docs/hacking.md, \"File outputs in\n"
        "detail\".";
    // The joined string is a temporary that ends with this statement. That is enough, as pybind11
    // makes its own copy of a docstring when the function is registered.
    m.def("encrypt_file",
          [](py::handle src, py::handle dst, py::handle key, bool overwrite) {
              OneFile(src, dst, key, overwrite, veltrano::Direction::encrypt);
          },
          py::arg("src"), py::arg("dst"), py::arg("key"), py::kw_only(), py::arg("overwrite") = false,
          ("encrypt_file(src, dst, key, *, overwrite=False) -> None\n\nEncrypts" + fileDoc).c_str());
    m.def("decrypt_file",
          [](py::handle src, py::handle dst, py::handle key, bool overwrite) {
              OneFile(src, dst, key, overwrite, veltrano::Direction::decrypt);
          },
          py::arg("src"), py::arg("dst"), py::arg("key"), py::kw_only(), py::arg("overwrite") = false,
          ("decrypt_file(src, dst, key, *, overwrite=False) -> None\n\nDecrypts" + fileDoc).c_str());

    // Shared by both batch functions in the same way, so a change to how FileCall() reports
    // failures has to be matched here once.
    const std::string filesDoc =
        " every (src, dst) pair of pairs, as encrypt_file() would (the same rules for\n"
        "outputs), on jobs threads (0: one for each CPU the process may use); the key is set up\n"
        "once for all of them. With more files than threads each thread moves two files on at\n"
        "once, which is faster per core than one; with no more, each file has a thread to itself,\n"
        "whose reads and writes overlap its transform. When a thread cannot be created the batch\n"
        "goes on with fewer, down to the calling thread alone: a file fails only when it truly\n"
        "cannot be done. The GIL is released for the whole call. Every file is attempted; a\n"
        "failed one leaves no output and an existing dst as it was. When any fail, an\n"
        "ExceptionGroup of their OSErrors (errno and filename set, in the order of pairs) is\n"
        "raised once all are done; the other files are then complete. Give each dst to one pair\n"
        "only: of two pairs that share one, one is refused (FileExistsError, or replaced by the\n"
        "other with overwrite), and which is not defined.";
    m.def("encrypt_files",
          [](py::handle pairs, py::handle key, bool overwrite, long long jobs) {
              ManyFiles(pairs, key, overwrite, jobs, veltrano::Direction::encrypt);
          },
          py::arg("pairs"), py::arg("key"), py::kw_only(), py::arg("overwrite") = false, py::arg("jobs") = 0,
          ("encrypt_files(pairs, key, *, overwrite=False, jobs=0) -> None\n\nEncrypts" + filesDoc).c_str());
    m.def("decrypt_files",
          [](py::handle pairs, py::handle key, bool overwrite, long long jobs) {
              ManyFiles(pairs, key, overwrite, jobs, veltrano::Direction::decrypt);
          },
          py::arg("pairs"), py::arg("key"), py::kw_only(), py::arg("overwrite") = false, py::arg("jobs") = 0,
          ("decrypt_files(pairs, key, *, overwrite=False, jobs=0) -> None\n\nDecrypts" + filesDoc).c_str());

    // Describes what the user of the package sees. TreeCall() itself returns four plain lists; the
    // TreeResult and the ExceptionGroup named here are not made in this module.
    const std::string treeDoc =
        " the tree at src into a mirror tree at dst: every regular file under src, as\n"
        "encrypt_files() takes a file (the same rules for outputs, one key setup, jobs threads), to\n"
        "the same relative path under dst, with the folders made as needed. Encrypting, suffix is\n"
        "added to each name; decrypting, only names that end in it (and are longer) are taken, with\n"
        "it taken off, and the rest skipped. The walk goes depth first, names in each folder sorted\n"
        "bytewise; symbolic links are never followed and, with devices, FIFOs and sockets, are\n"
        "skipped. A folder that cannot be read fails and the rest goes on; so does a file whose\n"
        "output a folder takes. A dst that is src, inside it (by any name, a link or a bind mount)\n"
        "or above it raises OSError (errno EINVAL) before anything is made. Returns a\n"
        "veltrano.TreeResult; when anything failed, an ExceptionGroup of their OSErrors is raised\n"
        "once every file was attempted (the first alone before Python 3.11), with the TreeResult as\n"
        "its result attribute.";
    m.def("encrypt_tree",
          [](py::handle src, py::handle dst, py::handle key, py::handle suffix, bool overwrite, long long jobs) {
              return TreeCall(src, dst, key, suffix, overwrite, jobs, veltrano::Direction::encrypt);
          },
          py::arg("src"), py::arg("dst"), py::arg("key"), py::kw_only(), py::arg("suffix") = "",
          py::arg("overwrite") = false, py::arg("jobs") = 0,
          ("encrypt_tree(src, dst, key, *, suffix=\"\", overwrite=False, jobs=0) -> TreeResult\n\nEncrypts" +
           treeDoc).c_str());
    m.def("decrypt_tree",
          [](py::handle src, py::handle dst, py::handle key, py::handle suffix, bool overwrite, long long jobs) {
              return TreeCall(src, dst, key, suffix, overwrite, jobs, veltrano::Direction::decrypt);
          },
          py::arg("src"), py::arg("dst"), py::arg("key"), py::kw_only(), py::arg("suffix") = "",
          py::arg("overwrite") = false, py::arg("jobs") = 0,
          ("decrypt_tree(src, dst, key, *, suffix=\"\", overwrite=False, jobs=0) -> TreeResult\n\nDecrypts" +
           treeDoc).c_str());

    // The docstring quotes the library's own string, so it follows the version.
    static const std::string versionDoc = "library_version() -> str\n\nThe cipher library's version string, \"" +
                                          std::string(veltrano::version()) + "\".";
    m.def("library_version", [] { return std::string(veltrano::version()); }, versionDoc.c_str());
    // Comes from a macro set at build time, while library_version() asks the linked library, so
    // the two are separate values.
    m.attr("__version__") = VELTRANO_PACKAGE_VERSION;
}
