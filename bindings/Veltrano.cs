// Veltrano for .NET: the one-shot and file calls, the exceptions, and the
// declarations of the native library's exports. KeyStream.cs and
// VeltranoStream.cs hold the key stream and the Stream. Built into
// Veltrano.Net.dll (net462), which needs the native library beside it:
// Veltrano.dll on Windows (x86\ and x64\ below the program for an "Any CPU"
// .NET Framework program, or the NuGet package's runtimes\ folders), and
// libVeltrano.so on Linux.
using System;
using System.IO;
using System.Runtime.InteropServices;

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
        // memory, read or write failed. Paths go in the ANSI code page, as the DLL takes narrow strings: a
        // character outside it is refused rather than best-fit mapped into
        // the name of another file.
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int Veltrano_FileEncryption(string inputPath, string outputPath, ref byte key, int keyLength);

        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        internal static extern int Veltrano_FileDecryption(string inputPath, string outputPath, ref byte key, int keyLength);
    }

    // On Windows, loads x86\Veltrano.dll or x64\Veltrano.dll, whichever
    // matches the process, before the first call: the DllImports then bind
    // to the module already loaded under that name. That is how an "Any
    // CPU" .NET Framework program finds the right DLL (the package's
    // Veltrano.targets puts both there). Without those folders the runtime's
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

        private static void LoadForBitness()
        {
            string folder = Environment.Is64BitProcess ? "x64" : "x86";
            string assemblyDir = Path.GetDirectoryName(typeof(NativeLoader).Assembly.Location);
            foreach (string dir in new[] { AppDomain.CurrentDomain.BaseDirectory, assemblyDir })
            {
                if (string.IsNullOrEmpty(dir)) continue;
                string path = Path.Combine(Path.Combine(dir, folder), "Veltrano.dll");
                if (!File.Exists(path)) continue;
                if (LoadLibraryW(path) == IntPtr.Zero)
                    throw new DllNotFoundException("Veltrano.dll could not be loaded from " + path +
                                                   " (Windows error " + Marshal.GetLastWin32Error() + ")");
                return;
            }
        }
    }

    /// <summary>A file call that failed: the export, its result code, and the
    /// path concerned are in the message.</summary>
    /// <remarks>The file calls of <see cref="Cipher"/> no longer throw it: they
    /// write through managed file I/O, atomically, and throw the framework's
    /// <see cref="IOException"/>s, of which this is one, so a program that
    /// catches it as an IOException goes on working. Thread safety: an
    /// instance does not change once made.</remarks>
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
        /// <remarks>The bytes go to a temporary file beside the output, named
        /// <c>.&lt;name&gt;.veltrano-&lt;hex&gt;</c>, which takes the output's name only once it
        /// is complete and flushed to the disk: a failure leaves no partial output and an
        /// existing output as it was. On Linux the temporary is open to its owner alone (0600)
        /// while it is written; a new output then gets the input's permission bits masked by the
        /// umask, a replaced one keeps its mode. Paths are .NET strings throughout, so any
        /// Unicode name works. The bytes are those of the native library's
        /// Veltrano_FileEncryption, which writes in place instead.</remarks>
        /// <exception cref="ArgumentNullException">An argument is null.</exception>
        /// <exception cref="ArgumentException">A path or <paramref name="key"/> is empty.</exception>
        /// <exception cref="FileNotFoundException"><paramref name="input"/> does not exist.</exception>
        /// <exception cref="IOException">The output exists and <paramref name="overwrite"/> is
        /// false, or it is the input, a directory or no regular file; or reading or writing
        /// failed (<see cref="DirectoryNotFoundException"/> and the other IOExceptions of
        /// <see cref="FileStream"/>); or a file or folder may not be opened (an IOException
        /// whose InnerException is the <see cref="UnauthorizedAccessException"/>).</exception>
        /// <exception cref="InvalidOperationException">All 100 key-stream slots of the process are
        /// taken: the call needs one while it runs.</exception>
        /// <exception cref="OutOfMemoryException">Key setup ran out of memory.</exception>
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
        /// <exception cref="IOException">As for <see cref="EncryptFile(string, string, byte[], bool)"/>.</exception>
        /// <exception cref="InvalidOperationException">All 100 key-stream slots are taken.</exception>
        /// <exception cref="OutOfMemoryException">Key setup ran out of memory.</exception>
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
            try
            {
                AtomicOutput.Transform(input, output, key, overwrite, encrypt);
            }
            catch (UnauthorizedAccessException e)
            {
                // Every failure of a file call has been an IOException: a
                // caller that catches those still catches this one.
                throw new IOException(e.Message, e);
            }
        }
    }

    // The file calls' writer: the input through a KeyStream into a temporary
    // beside the output, which takes the output's name only when complete,
    // as the C++ and Python faces write. Managed file I/O keeps paths .NET
    // strings; on Linux a few calls of the C library give what FileStream
    // cannot: a temporary that is 0600 from its creation, the modes, and a
    // rename that never replaces a file that appeared meanwhile.
    internal static class AtomicOutput
    {
        private const int BlockBytes = 64 * 1024;

        internal static void Transform(string input, string output, byte[] key, bool overwrite, bool encrypt)
        {
            bool unix = Environment.OSVersion.Platform == PlatformID.Unix;
            string target = Path.GetFullPath(output);
            if (Directory.Exists(input)) throw new IOException("The input is a directory: " + input);
            if (Directory.Exists(target)) throw new IOException("The output is a directory: " + output);
            Unix.Status inStatus = unix ? Unix.Stat(input) : null;
            Unix.Status outStatus = unix ? Unix.Stat(target) : null;
            bool exists = outStatus != null || File.Exists(target);
            bool sameFile = string.Equals(Path.GetFullPath(input), target,
                                          unix ? StringComparison.Ordinal : StringComparison.OrdinalIgnoreCase) ||
                            (inStatus != null && outStatus != null && inStatus.SameFile(outStatus));
            if (sameFile) throw new IOException("The output is the input: " + output);
            if (exists && !overwrite)
                throw new IOException("The output exists: " + output + " (pass overwrite: true to replace it)");
            if (outStatus != null && !outStatus.IsRegular)
                throw new IOException("The output is not a regular file, never replaced: " + output);

            string temporary = Path.Combine(Path.GetDirectoryName(target),
                                            "." + Path.GetFileName(target) + ".veltrano-" + RandomHex());
            var buffer = new byte[BlockBytes];
            bool named = false;
            try
            {
                using (var source = new FileStream(input, FileMode.Open, FileAccess.Read,
                                                   FileShare.ReadWrite | FileShare.Delete, 1))
                using (var stream = new KeyStream(key))
                {
                    if (unix) Unix.CreatePrivate(temporary);
                    using (var sink = new FileStream(temporary, unix ? FileMode.Open : FileMode.CreateNew,
                                                     FileAccess.Write, FileShare.None, 1))
                    {
                        int n;
                        while ((n = source.Read(buffer, 0, buffer.Length)) > 0)
                        {
                            if (encrypt) stream.Encrypt(buffer, 0, n);
                            else stream.Decrypt(buffer, 0, n);
                            sink.Write(buffer, 0, n);
                        }
                        sink.Flush(true);
                    }
                }
                if (unix)
                {
                    int mode = outStatus != null ? outStatus.Mode
                             : (inStatus != null && inStatus.IsRegular ? inStatus.Mode : 0x1b6) & ~Unix.Umask();
                    Unix.Rename(temporary, target, overwrite);
                    named = true;
                    Unix.SetMode(target, mode & 0xfff);
                }
                else
                {
                    if (overwrite && File.Exists(target)) File.Replace(temporary, target, null, true);
                    else File.Move(temporary, target);  // never over a file that appeared meanwhile
                    named = true;
                }
            }
            finally
            {
                Array.Clear(buffer, 0, buffer.Length);
                if (!named)
                {
                    try { File.Delete(temporary); }
                    catch (IOException) { }
                    catch (UnauthorizedAccessException) { }
                }
            }
        }

        private static string RandomHex()
        {
            var bytes = new byte[8];
            using (var random = System.Security.Cryptography.RandomNumberGenerator.Create()) random.GetBytes(bytes);
            return BitConverter.ToString(bytes).Replace("-", "").ToLowerInvariant();
        }

        // The C library's calls, on Linux.
        private static class Unix
        {
            private const int AtCurrentDirectory = -100;
            private const int EEXIST = 17;
            private const int OpenWriteCreateExclusive = 0x1 | 0x40 | 0x80;  // O_WRONLY | O_CREAT | O_EXCL

            [DllImport("libc", SetLastError = true)]
            private static extern int open(string path, int flags, int mode);
            [DllImport("libc", SetLastError = true)]
            private static extern int close(int fd);
            [DllImport("libc", SetLastError = true)]
            private static extern int statx(int dirfd, string path, int flags, uint mask, byte[] buffer);
            [DllImport("libc", SetLastError = true)]
            private static extern int chmod(string path, int mode);
            [DllImport("libc", SetLastError = true)]
            private static extern int link(string from, string to);
            [DllImport("libc", SetLastError = true)]
            private static extern int unlink(string path);
            [DllImport("libc", SetLastError = true)]
            private static extern int rename(string from, string to);

            internal sealed class Status
            {
                internal int Type;
                internal int Mode;
                internal ulong Inode;
                internal uint DeviceMajor, DeviceMinor;
                internal bool IsRegular { get { return Type == 0x8000; } }
                internal bool SameFile(Status other)
                {
                    return Inode == other.Inode && DeviceMajor == other.DeviceMajor && DeviceMinor == other.DeviceMinor;
                }
            }

            // The file a name leads to, or null when there is none (or no statx).
            internal static Status Stat(string path)
            {
                var buffer = new byte[256];
                try
                {
                    // STATX_TYPE | STATX_MODE | STATX_INO, following links.
                    if (statx(AtCurrentDirectory, path, 0, 0x1 | 0x2 | 0x100, buffer) != 0) return null;
                }
                catch (EntryPointNotFoundException)
                {
                    return null;
                }
                int mode = BitConverter.ToUInt16(buffer, 28);
                return new Status {
                    Type = mode & 0xf000, Mode = mode & 0xfff, Inode = BitConverter.ToUInt64(buffer, 32),
                    DeviceMajor = BitConverter.ToUInt32(buffer, 136), DeviceMinor = BitConverter.ToUInt32(buffer, 140)
                };
            }

            // The umask, read where it can be without changing it; otherwise
            // group and others get nothing.
            internal static int Umask()
            {
                try
                {
                    foreach (var line in File.ReadAllLines("/proc/self/status"))
                        if (line.StartsWith("Umask:")) return Convert.ToInt32(line.Substring(6).Trim(), 8) & 0x1ff;
                }
                catch (IOException) { }
                catch (UnauthorizedAccessException) { }
                return 0x3f;
            }

            // A new file, 0600 from its first moment, so that no other user
            // can open it while it is written.
            internal static void CreatePrivate(string path)
            {
                int fd = open(path, OpenWriteCreateExclusive, 0x180);
                if (fd < 0) throw new IOException("Cannot create a file beside the output: " + path +
                                                  " (error " + Marshal.GetLastWin32Error() + ")");
                close(fd);
            }

            // Without overwrite a link takes the name, which fails on any
            // file there; where there are no links (FAT), a rename after a
            // last look.
            internal static void Rename(string temporary, string target, bool overwrite)
            {
                if (!overwrite)
                {
                    if (link(temporary, target) == 0)
                    {
                        unlink(temporary);
                        return;
                    }
                    if (Marshal.GetLastWin32Error() == EEXIST || File.Exists(target))
                        throw new IOException("The output exists: " + target + " (pass overwrite: true to replace it)");
                }
                if (rename(temporary, target) != 0)
                    throw new IOException("Cannot write " + target + " (error " + Marshal.GetLastWin32Error() + ")");
            }

            // After the rename: a file system without modes keeps none.
            internal static void SetMode(string path, int mode)
            {
                chmod(path, mode);
            }
        }
    }
}
