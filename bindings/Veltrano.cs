// Veltrano for .NET: the one-shot and file calls, the exceptions, and the
// declarations of the native library's exports. KeyStream.cs and
// VeltranoStream.cs hold the key stream and the Stream. Built into
// Veltrano.Net.dll (net462), which needs the native libraries beside it:
// Veltrano.dll and VeltranoNet.dll (the file calls) on Windows (x86\ and x64\
// below the program for an "Any CPU" .NET Framework program, or the NuGet
// package's runtimes\ folders), and libVeltrano.so and libVeltranoNet.so on
// Linux.
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace Veltrano
{
    // The exports as the native library declares them. Internal: the slots
    // belong to KeyStream's pool, and a caller naming slot numbers of its
    // own would take them from under it. Buffers go as the first byte to
    // use, by reference: the marshaller pins the array for the call and
    // passes that byte's address, so a range of an array needs no copy.
    internal static class NativeMethods
    {
        private const string Library = "Veltrano";

        // The result codes as veltrano.h names them, grouped by the exports
        // that return them: each export numbers its own failures, so names
        // of one number are equal.
        internal const int VELTRANO_OK = 0;
        // Veltrano_CreateKeyStream, Veltrano_ReleaseKeyStream, Veltrano_EncryptionS,
        // Veltrano_DecryptionS:
        internal const int VELTRANO_SLOT_OUT_OF_RANGE = -1;
        // Veltrano_CreateKeyStream:
        internal const int VELTRANO_SLOT_KEY_SETUP_FAILED = -2;
        // Veltrano_EncryptionS, Veltrano_DecryptionS:
        internal const int VELTRANO_SLOT_EMPTY = -2;
        // Veltrano_Encryption, Veltrano_Decryption:
        internal const int VELTRANO_KEY_SETUP_FAILED = -1;
        // Veltrano_FileEncryption, Veltrano_FileDecryption:
        internal const int VELTRANO_FILE_INPUT_NOT_OPENED = -1;
        internal const int VELTRANO_FILE_OUTPUT_NOT_OPENED = -2;
        internal const int VELTRANO_FILE_KEY_SETUP_FAILED = -3;
        internal const int VELTRANO_FILE_NO_MEMORY = -3;
        internal const int VELTRANO_FILE_IO_FAILED = -4;

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        internal static extern IntPtr Veltrano_GetVersion();

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        internal static extern IntPtr Veltrano_GetDevelopmentVersion();

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        internal static extern IntPtr Veltrano_GetCopyright();

        // VELTRANO_OK, VELTRANO_SLOT_OUT_OF_RANGE, VELTRANO_SLOT_KEY_SETUP_FAILED.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        internal static extern int Veltrano_CreateKeyStream(ref byte key, int keyLength, int slot);

        // VELTRANO_OK (also for an empty slot), VELTRANO_SLOT_OUT_OF_RANGE.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        internal static extern int Veltrano_ReleaseKeyStream(int slot);

        // VELTRANO_OK, VELTRANO_SLOT_OUT_OF_RANGE, VELTRANO_SLOT_EMPTY.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        internal static extern int Veltrano_EncryptionS(ref byte input, ref byte output, int length, int slot);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        internal static extern int Veltrano_DecryptionS(ref byte input, ref byte output, int length, int slot);

        // VELTRANO_OK, VELTRANO_KEY_SETUP_FAILED.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        internal static extern int Veltrano_Encryption(ref byte input, ref byte output, ref byte key, int dataLength, int keyLength);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, ExactSpelling = true)]
        internal static extern int Veltrano_Decryption(ref byte input, ref byte output, ref byte key, int dataLength, int keyLength);

        // VELTRANO_OK and the VELTRANO_FILE_ codes: input not opened, output
        // not opened (or the same file as the input), key setup failed or no
        // memory, read or write failed. Declared for the result codes' check
        // and called by nothing here: Cipher.EncryptFile and DecryptFile go
        // through VeltranoNet's atomic writer instead. These two write in
        // place: they write over an existing output from its start and cut
        // it at the end (so that an alias is encrypted in place), so a call
        // killed part-way over a longer output leaves the new bytes followed
        // by the old file's bytes to its old end. Paths go in the ANSI code
        // page, as the DLL takes narrow strings: a character outside it is
        // refused rather than best-fit mapped into the name of another file.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int Veltrano_FileEncryption(string inputPath, string outputPath, ref byte key, int keyLength);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int Veltrano_FileDecryption(string inputPath, string outputPath, ref byte key, int keyLength);
    }

    // On Windows, loads Veltrano.dll and VeltranoNet.dll from x86\ or x64\,
    // whichever matches the process, before the first call: the DllImports
    // then bind to the modules already loaded under those names. That is how
    // an "Any CPU" .NET Framework program finds the right DLLs (the
    // package's Veltrano.targets puts them there). Without those folders the runtime's
    // own search applies: the program's folder, or the package's runtimes\
    // folders on .NET 6 and later.
    internal static class NativeLoader
    {
        private static readonly object Gate = new object();
        private static volatile bool done;

        [DllImport("kernel32", CharSet = CharSet.Unicode, ExactSpelling = true, SetLastError = true)]
        private static extern IntPtr LoadLibraryW(string path);

        internal static void EnsureLoaded()
        {
            if (done) return;
            lock (Gate)
            {
                if (done) return;
                if (Environment.OSVersion.Platform == PlatformID.Win32NT)
                    LoadForBitness();
                done = true;
            }
        }

        // Each of the two libraries from the first folder that has it.
        private static void LoadForBitness()
        {
            string folder = Environment.Is64BitProcess ? "x64" : "x86";
            string assemblyDir = Path.GetDirectoryName(typeof(NativeLoader).Assembly.Location);
            foreach (string name in new[] { "Veltrano.dll", "VeltranoNet.dll" })
            foreach (string dir in new[] { AppDomain.CurrentDomain.BaseDirectory, assemblyDir })
            {
                if (string.IsNullOrEmpty(dir)) continue;
                string path = Path.Combine(Path.Combine(dir, folder), name);
                if (!File.Exists(path)) continue;
                if (LoadLibraryW(path) == IntPtr.Zero)
                    throw new DllNotFoundException(name + " could not be loaded from " + path +
                                                   " (Windows error " + Marshal.GetLastWin32Error() + ")");
                break;
            }
        }
    }

    /// <summary>No call throws it: kept so that programs built against it
    /// still load.</summary>
    /// <remarks>The file calls of <see cref="Cipher"/> throw the framework's
    /// exceptions (<see cref="FileNotFoundException"/>,
    /// <see cref="DirectoryNotFoundException"/>,
    /// <see cref="UnauthorizedAccessException"/> and other
    /// <see cref="IOException"/>s), as its own file calls do; a program that
    /// catches this one catches nothing, one that catches IOException
    /// catches them all but UnauthorizedAccessException.</remarks>
    [Obsolete("No call throws VeltranoException: the file calls throw the framework's exceptions (FileNotFoundException, DirectoryNotFoundException, UnauthorizedAccessException, IOException).")]
    public class VeltranoException : IOException
    {
        /// <summary>A failed call of <paramref name="function"/>.</summary>
        /// <param name="function">The export that failed, such as Veltrano_FileEncryption.</param>
        /// <param name="resultCode">The result code it returned.</param>
        /// <param name="meaning">What the code means for this call, with the path concerned.</param>
        public VeltranoException(string function, int resultCode, string meaning)
            : base(function + " failed with result code " + resultCode + ": " + meaning)
        {
            Function = function;
            ResultCode = resultCode;
        }

        /// <summary>The export that failed.</summary>
        public string Function { get; private set; }

        /// <summary>The result code it returned, a small negative number.</summary>
        public int ResultCode { get; private set; }
    }

    /// <summary>One-shot encryption of buffers and files, and the library's
    /// version.</summary>
    /// <remarks>
    /// <para>Every member is thread-safe: each call sets up its own key stream.</para>
    /// <para>Ciphertext is exactly as long as the plaintext. There is no
    /// nonce and no authentication: one key always gives the same key
    /// stream, and nothing detects a wrong key or tampering.</para>
    /// <para>Arguments are checked before the native library sees them: a
    /// null argument throws <see cref="ArgumentNullException"/>, an empty key
    /// or a range outside the array <see cref="ArgumentException"/> (or its
    /// <see cref="ArgumentOutOfRangeException"/>). A key setup that fails
    /// for a non-empty key is out of memory: <see cref="OutOfMemoryException"/>.</para>
    /// </remarks>
    public static class Cipher
    {
        /// <summary>"Veltrano-w Version 1.00": the native library's version string.</summary>
        public static string Version
        {
            get { NativeLoader.EnsureLoaded(); return Marshal.PtrToStringAnsi(NativeMethods.Veltrano_GetVersion()); }
        }

        /// <summary>"Veltrano-w Ver1.00": the native library's short version string.</summary>
        public static string DevelopmentVersion
        {
            get { NativeLoader.EnsureLoaded(); return Marshal.PtrToStringAnsi(NativeMethods.Veltrano_GetDevelopmentVersion()); }
        }

        /// <summary>The native library's copyright notice.</summary>
        public static string Copyright
        {
            get { NativeLoader.EnsureLoaded(); return Marshal.PtrToStringAnsi(NativeMethods.Veltrano_GetCopyright()); }
        }

        /// <summary>Encrypts <paramref name="data"/> under <paramref name="key"/>.</summary>
        /// <param name="data">The plaintext.</param>
        /// <param name="key">The key: one byte or more, of any values.</param>
        /// <returns>The ciphertext, a new array as long as <paramref name="data"/>.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="data"/> or <paramref name="key"/> is null.</exception>
        /// <exception cref="ArgumentException"><paramref name="key"/> is empty.</exception>
        /// <exception cref="OutOfMemoryException">Key setup ran out of memory.</exception>
        public static byte[] Encrypt(byte[] data, byte[] key)
        {
            if (data == null) throw new ArgumentNullException("data");
            return Transform(data, 0, data.Length, key, true);
        }

        /// <summary>Encrypts <paramref name="count"/> bytes of <paramref name="data"/> from
        /// <paramref name="offset"/> under <paramref name="key"/>.</summary>
        /// <param name="data">The array that holds the plaintext.</param>
        /// <param name="offset">Where the plaintext starts in <paramref name="data"/>.</param>
        /// <param name="count">How many bytes to encrypt.</param>
        /// <param name="key">The key: one byte or more, of any values.</param>
        /// <returns>The ciphertext, a new array of <paramref name="count"/> bytes.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="data"/> or <paramref name="key"/> is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="offset"/> or <paramref name="count"/> is negative.</exception>
        /// <exception cref="ArgumentException">The range runs past the end of <paramref name="data"/>, or <paramref name="key"/> is empty.</exception>
        /// <exception cref="OutOfMemoryException">Key setup ran out of memory.</exception>
        public static byte[] Encrypt(byte[] data, int offset, int count, byte[] key)
        {
            return Transform(data, offset, count, key, true);
        }

        /// <summary>Decrypts <paramref name="data"/> under <paramref name="key"/>.</summary>
        /// <param name="data">The ciphertext.</param>
        /// <param name="key">The key it was encrypted under. A wrong key gives wrong bytes, not an error.</param>
        /// <returns>The plaintext, a new array as long as <paramref name="data"/>.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="data"/> or <paramref name="key"/> is null.</exception>
        /// <exception cref="ArgumentException"><paramref name="key"/> is empty.</exception>
        /// <exception cref="OutOfMemoryException">Key setup ran out of memory.</exception>
        public static byte[] Decrypt(byte[] data, byte[] key)
        {
            if (data == null) throw new ArgumentNullException("data");
            return Transform(data, 0, data.Length, key, false);
        }

        /// <summary>Decrypts <paramref name="count"/> bytes of <paramref name="data"/> from
        /// <paramref name="offset"/> under <paramref name="key"/>.</summary>
        /// <param name="data">The array that holds the ciphertext.</param>
        /// <param name="offset">Where the ciphertext starts in <paramref name="data"/>.</param>
        /// <param name="count">How many bytes to decrypt.</param>
        /// <param name="key">The key it was encrypted under.</param>
        /// <returns>The plaintext, a new array of <paramref name="count"/> bytes.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="data"/> or <paramref name="key"/> is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="offset"/> or <paramref name="count"/> is negative.</exception>
        /// <exception cref="ArgumentException">The range runs past the end of <paramref name="data"/>, or <paramref name="key"/> is empty.</exception>
        /// <exception cref="OutOfMemoryException">Key setup ran out of memory.</exception>
        public static byte[] Decrypt(byte[] data, int offset, int count, byte[] key)
        {
            return Transform(data, offset, count, key, false);
        }

        /// <summary>Encrypts <paramref name="count"/> bytes of <paramref name="input"/> from
        /// <paramref name="inputOffset"/> into <paramref name="output"/> at
        /// <paramref name="outputOffset"/> under <paramref name="key"/>, with no new array.</summary>
        /// <param name="input">The array that holds the plaintext.</param>
        /// <param name="inputOffset">Where the plaintext starts in <paramref name="input"/>.</param>
        /// <param name="count">How many bytes to encrypt.</param>
        /// <param name="output">The array the ciphertext goes to. It may be <paramref name="input"/>,
        /// at the same offset (in place) or at a range that does not overlap.</param>
        /// <param name="outputOffset">Where the ciphertext goes in <paramref name="output"/>.</param>
        /// <param name="key">The key: one byte or more, of any values.</param>
        /// <remarks>Only the <paramref name="count"/> bytes from <paramref name="outputOffset"/>
        /// are written, and none when an exception is thrown.</remarks>
        /// <exception cref="ArgumentNullException"><paramref name="input"/>, <paramref name="output"/>
        /// or <paramref name="key"/> is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException">An offset or <paramref name="count"/> is negative.</exception>
        /// <exception cref="ArgumentException">A range runs past the end of its array, the two ranges
        /// overlap in part, or <paramref name="key"/> is empty.</exception>
        /// <exception cref="OutOfMemoryException">Key setup ran out of memory.</exception>
        public static void Encrypt(byte[] input, int inputOffset, int count, byte[] output, int outputOffset, byte[] key)
        {
            TransformInto(input, inputOffset, count, output, outputOffset, key, true);
        }

        /// <summary>Decrypts <paramref name="count"/> bytes of <paramref name="input"/> from
        /// <paramref name="inputOffset"/> into <paramref name="output"/> at
        /// <paramref name="outputOffset"/> under <paramref name="key"/>, with no new array.</summary>
        /// <param name="input">The array that holds the ciphertext.</param>
        /// <param name="inputOffset">Where the ciphertext starts in <paramref name="input"/>.</param>
        /// <param name="count">How many bytes to decrypt.</param>
        /// <param name="output">The array the plaintext goes to. It may be <paramref name="input"/>,
        /// at the same offset (in place) or at a range that does not overlap.</param>
        /// <param name="outputOffset">Where the plaintext goes in <paramref name="output"/>.</param>
        /// <param name="key">The key it was encrypted under. A wrong key gives wrong bytes, not an error.</param>
        /// <remarks>As <see cref="Encrypt(byte[], int, int, byte[], int, byte[])"/>.</remarks>
        /// <exception cref="ArgumentNullException"><paramref name="input"/>, <paramref name="output"/>
        /// or <paramref name="key"/> is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException">An offset or <paramref name="count"/> is negative.</exception>
        /// <exception cref="ArgumentException">A range runs past the end of its array, the two ranges
        /// overlap in part, or <paramref name="key"/> is empty.</exception>
        /// <exception cref="OutOfMemoryException">Key setup ran out of memory.</exception>
        public static void Decrypt(byte[] input, int inputOffset, int count, byte[] output, int outputOffset, byte[] key)
        {
            TransformInto(input, inputOffset, count, output, outputOffset, key, false);
        }

        /// <summary>Encrypts the file <paramref name="input"/> into a new file
        /// <paramref name="output"/>, of exactly the input's length.</summary>
        /// <param name="input">The plaintext file.</param>
        /// <param name="output">The ciphertext file. It must not be the input.</param>
        /// <param name="key">The key: one byte or more, of any values.</param>
        /// <param name="overwrite">false (the default): an existing output is refused with an
        /// <see cref="IOException"/> before anything is read. true: an existing regular file is
        /// replaced, in one step, once the new one is complete.</param>
        /// <remarks>The file goes through the C++ face's atomic writer, as the
        /// <c>veltrano</c> command and Python write, in VeltranoNet (the package's small native
        /// library beside Veltrano's, which must be found as it is): the bytes go to a
        /// temporary beside the output, which takes the output's name only once it is
        /// complete and flushed to the disk, so a failure or a killed process leaves no
        /// partial output and an existing output as it was. An input that ends short of the
        /// size it had when opened (it shrank while it was read) fails and leaves no output.
        /// On Linux the temporary is open to its owner alone (0600) while it is written; a
        /// new output gets the input's permission bits masked by the umask; a replaced one
        /// keeps its mode, and its owner, group, extended attributes and ACL where the
        /// process may set them. Paths are .NET strings throughout, so any Unicode name
        /// works. The bytes are those of the native library's Veltrano_FileEncryption,
        /// which writes in place instead.</remarks>
        /// <exception cref="ArgumentNullException">An argument is null.</exception>
        /// <exception cref="ArgumentException">A path or <paramref name="key"/> is empty, or a
        /// path holds a NUL character.</exception>
        /// <exception cref="FileNotFoundException"><paramref name="input"/> does not exist
        /// (whether the output exists or not).</exception>
        /// <exception cref="DirectoryNotFoundException">The output's folder does not exist.</exception>
        /// <exception cref="UnauthorizedAccessException">The input may not be read, or the
        /// output's folder not written.</exception>
        /// <exception cref="IOException">The output exists and <paramref name="overwrite"/> is
        /// false (the message says to pass overwrite: true), or it is the input, a directory
        /// or no regular file; the input is a directory or shrank while it was read; or
        /// reading or writing failed (a full disk, a device error). The message names the
        /// path and the system's reason.</exception>
        /// <exception cref="DllNotFoundException">VeltranoNet is not beside the program.</exception>
        /// <exception cref="OutOfMemoryException">Memory ran out.</exception>
        public static void EncryptFile(string input, string output, byte[] key, bool overwrite = false)
        {
            TransformFile(input, output, key, overwrite, true);
        }

        /// <summary>As <see cref="EncryptFile(string, string, byte[], bool)"/> with overwrite false,
        /// for programs built against the three-argument form.</summary>
        public static void EncryptFile(string input, string output, byte[] key)
        {
            TransformFile(input, output, key, false, true);
        }

        /// <summary>Decrypts the file <paramref name="input"/> into a new file
        /// <paramref name="output"/>, of exactly the input's length.</summary>
        /// <param name="input">The ciphertext file.</param>
        /// <param name="output">The plaintext file. It must not be the input.</param>
        /// <param name="key">The key it was encrypted under.</param>
        /// <param name="overwrite">As for <see cref="EncryptFile(string, string, byte[], bool)"/>.</param>
        /// <remarks>As <see cref="EncryptFile(string, string, byte[], bool)"/>.</remarks>
        /// <exception cref="ArgumentNullException">An argument is null.</exception>
        /// <exception cref="ArgumentException">A path or <paramref name="key"/> is empty.</exception>
        /// <exception cref="FileNotFoundException"><paramref name="input"/> does not exist.</exception>
        /// <exception cref="DirectoryNotFoundException">The output's folder does not exist.</exception>
        /// <exception cref="UnauthorizedAccessException">As for <see cref="EncryptFile(string, string, byte[], bool)"/>.</exception>
        /// <exception cref="IOException">As for <see cref="EncryptFile(string, string, byte[], bool)"/>.</exception>
        /// <exception cref="DllNotFoundException">VeltranoNet is not beside the program.</exception>
        /// <exception cref="OutOfMemoryException">Memory ran out.</exception>
        public static void DecryptFile(string input, string output, byte[] key, bool overwrite = false)
        {
            TransformFile(input, output, key, overwrite, false);
        }

        /// <summary>As <see cref="DecryptFile(string, string, byte[], bool)"/> with overwrite false,
        /// for programs built against the three-argument form.</summary>
        public static void DecryptFile(string input, string output, byte[] key)
        {
            TransformFile(input, output, key, false, false);
        }

        internal static void CheckKey(byte[] key)
        {
            if (key == null) throw new ArgumentNullException("key");
            if (key.Length == 0) throw new ArgumentException("The key is empty: it needs one byte or more.", "key");
        }

        internal static void CheckRange(byte[] array, int offset, int count, string arrayName, string offsetName)
        {
            if (array == null) throw new ArgumentNullException(arrayName);
            if (offset < 0) throw new ArgumentOutOfRangeException(offsetName, "The offset is negative.");
            if (count < 0) throw new ArgumentOutOfRangeException("count", "The count is negative.");
            if (array.Length - offset < count)
                throw new ArgumentException("The range of " + count + " bytes from " + offset +
                                            " runs past the end of " + arrayName + " (" + array.Length + " bytes).");
        }

        // The library works in place or between separate buffers, never
        // across a partial overlap.
        internal static void CheckOverlap(byte[] input, int inputOffset, byte[] output, int outputOffset, int count)
        {
            if (ReferenceEquals(input, output) && inputOffset != outputOffset &&
                Math.Abs(inputOffset - outputOffset) < count)
                throw new ArgumentException("The input and output ranges overlap in part.");
        }

        private static byte[] Transform(byte[] data, int offset, int count, byte[] key, bool encrypt)
        {
            CheckRange(data, offset, count, "data", "offset");
            CheckKey(key);
            var output = new byte[count];
            if (count > 0) OneShot(data, offset, count, output, 0, key, encrypt);
            return output;
        }

        private static void TransformInto(byte[] input, int inputOffset, int count, byte[] output, int outputOffset,
                                          byte[] key, bool encrypt)
        {
            CheckRange(input, inputOffset, count, "input", "inputOffset");
            CheckRange(output, outputOffset, count, "output", "outputOffset");
            CheckOverlap(input, inputOffset, output, outputOffset, count);
            CheckKey(key);
            if (count > 0) OneShot(input, inputOffset, count, output, outputOffset, key, encrypt);
        }

        // The one-shot export over checked, non-empty ranges.
        private static void OneShot(byte[] input, int inputOffset, int count, byte[] output, int outputOffset,
                                    byte[] key, bool encrypt)
        {
            NativeLoader.EnsureLoaded();
            int result = encrypt
                ? NativeMethods.Veltrano_Encryption(ref input[inputOffset], ref output[outputOffset], ref key[0], count, key.Length)
                : NativeMethods.Veltrano_Decryption(ref input[inputOffset], ref output[outputOffset], ref key[0], count, key.Length);
            if (result != NativeMethods.VELTRANO_OK) throw KeySetupFailed(result);
        }

        // What a non-zero result of key setup becomes: the library's one failure there is memory.
        internal static OutOfMemoryException KeySetupFailed(int result)
        {
            return new OutOfMemoryException("Veltrano: key setup failed (result code " + result + ").");
        }

        private static void TransformFile(string input, string output, byte[] key, bool overwrite, bool encrypt)
        {
            if (input == null) throw new ArgumentNullException("input");
            if (output == null) throw new ArgumentNullException("output");
            if (input.Length == 0) throw new ArgumentException("The input path is empty.", "input");
            if (output.Length == 0) throw new ArgumentException("The output path is empty.", "output");
            CheckKey(key);
            NativeFiles.Transform(input, output, key, overwrite, encrypt);
        }
    }

    // The file calls: the C++ face's file helper through VeltranoNet, the
    // package's small native library beside Veltrano's, so that .NET writes
    // files through the same atomic writer as the C++ face, Python and the
    // command. What it reports becomes the framework's exception for it.
    internal static class NativeFiles
    {
        private const string Library = "VeltranoNet";
        private const int TextBytes = 512;

        // Its results: done, the key refused, no memory, another failure,
        // and from FileErrorBase on a file's failure, by the C++ face's
        // reason (FileError::Reason, in its order, which file_calls.cpp
        // pins).
        private const int Done = 0, KeyRefused = 1, NoMemory = 2, FileErrorBase = 16;
        private enum Reason
        {
            OpenInput, Read, Shrank, SameFile, NotRegular, Exists, IsDirectory, OpenDirectory,
            CreateTemporary, Write, Commit, LeftTemporary, NoMemory
        }

        // The kinds of system error it reports as the condition.
        private const int NotFound = 1, NotADirectory = 2, Denied = 3, NameTooLong = 4;

        // UTF-16 paths on Windows, as .NET holds them.
        [DllImport(Library, EntryPoint = "VeltranoNet_TransformFile", CallingConvention = CallingConvention.Cdecl,
                   CharSet = CharSet.Unicode, ExactSpelling = true)]
        private static extern int TransformFileWide(string input, string output, ref byte key, int keyLength, int flags,
                                                    out int code, out int condition, byte[] words, int wordsCapacity,
                                                    byte[] text, int textCapacity);

        // UTF-8 elsewhere, NUL-terminated here, whatever the runtime's own
        // marshalling of strings would choose.
        [DllImport(Library, EntryPoint = "VeltranoNet_TransformFile", CallingConvention = CallingConvention.Cdecl,
                   ExactSpelling = true)]
        private static extern int TransformFileUtf8(byte[] input, byte[] output, ref byte key, int keyLength, int flags,
                                                    out int code, out int condition, byte[] words, int wordsCapacity,
                                                    byte[] text, int textCapacity);

        internal static void Transform(string input, string output, byte[] key, bool overwrite, bool encrypt)
        {
            // A NUL would end the name the library sees: another file's.
            if (input.IndexOf('\0') >= 0) throw new ArgumentException("The input path holds a NUL character.", "input");
            if (output.IndexOf('\0') >= 0) throw new ArgumentException("The output path holds a NUL character.", "output");
            NativeLoader.EnsureLoaded();
            int flags = (encrypt ? 1 : 0) | (overwrite ? 2 : 0);
            var words = new byte[TextBytes];
            var text = new byte[TextBytes];
            int code, condition, result;  // code: as the system gave it, in the message's text
            if (Environment.OSVersion.Platform == PlatformID.Win32NT)
                result = TransformFileWide(input, output, ref key[0], key.Length, flags, out code, out condition,
                                           words, words.Length, text, text.Length);
            else
                result = TransformFileUtf8(Utf8(input), Utf8(output), ref key[0], key.Length, flags, out code,
                                           out condition, words, words.Length, text, text.Length);
            if (result == Done) return;
            throw Failure(result, condition, Decode(words), Decode(text), input, output);
        }

        private static byte[] Utf8(string path)
        {
            var bytes = new byte[Encoding.UTF8.GetByteCount(path) + 1];
            Encoding.UTF8.GetBytes(path, 0, path.Length, bytes, 0);
            return bytes;
        }

        private static string Decode(byte[] bytes)
        {
            int n = Array.IndexOf(bytes, (byte)0);
            return Encoding.UTF8.GetString(bytes, 0, n < 0 ? bytes.Length : n);
        }

        // The framework's own exception for each failure, as its file calls
        // would throw it: a missing input FileNotFoundException, a missing
        // folder DirectoryNotFoundException, a refusal of access
        // UnauthorizedAccessException; IOException for the rest, the
        // writer's refusals among them.
        private static Exception Failure(int result, int condition, string words, string text,
                                         string input, string output)
        {
            if (result == NoMemory) return new OutOfMemoryException("Veltrano: out of memory");
            if (result == KeyRefused) return new ArgumentException("Veltrano: the key is refused: " + text, "key");
            if (result < FileErrorBase) return new IOException("Veltrano: " + text);
            var reason = (Reason)(result - FileErrorBase);
            bool aboutInput = reason == Reason.OpenInput || reason == Reason.Read || reason == Reason.Shrank;
            string path = aboutInput ? input : output;
            // The system's text says nothing of why for the writer's own refusals.
            bool ownWords = reason == Reason.SameFile || reason == Reason.NotRegular || reason == Reason.Shrank;
            string message = "Veltrano: " + words + " " + path + (ownWords ? "" : " (" + text + ")");
            if (reason == Reason.Exists) message += "; pass overwrite: true to replace it";
            if (reason == Reason.NoMemory) return new OutOfMemoryException(message);
            bool opening = reason == Reason.OpenInput || reason == Reason.OpenDirectory ||
                           reason == Reason.CreateTemporary;
            if (reason == Reason.OpenInput && condition == NotFound) return new FileNotFoundException(message, input);
            if (opening && (condition == NotFound || condition == NotADirectory))
                return new DirectoryNotFoundException(message);
            if (condition == Denied) return new UnauthorizedAccessException(message);
            if (condition == NameTooLong) return new PathTooLongException(message);
            return new IOException(message);
        }
    }
}
