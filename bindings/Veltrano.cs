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
    /// <remarks>Thrown by <see cref="Cipher.EncryptFile"/> and
    /// <see cref="Cipher.DecryptFile"/> for every failure but a missing input
    /// (<see cref="FileNotFoundException"/>), bad arguments and a failed key
    /// setup. Thread safety: an instance does not change once made.</remarks>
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

        /// <summary>Encrypts the file <paramref name="input"/> into <paramref name="output"/>,
        /// which is created or emptied first and gets exactly the input's length.</summary>
        /// <param name="input">The plaintext file.</param>
        /// <param name="output">The ciphertext file. It must not be the input.</param>
        /// <param name="key">The key: one byte or more, of any values.</param>
        /// <remarks>Paths go to the native library in the ANSI code page: a path with
        /// characters outside it is refused with <see cref="ArgumentException"/>. After a read
        /// or write failure the output holds what was written before it, and is left in
        /// place.</remarks>
        /// <exception cref="ArgumentNullException">An argument is null.</exception>
        /// <exception cref="ArgumentException">A path or <paramref name="key"/> is empty.</exception>
        /// <exception cref="FileNotFoundException"><paramref name="input"/> does not exist.</exception>
        /// <exception cref="VeltranoException">(an <see cref="IOException"/>) The input cannot be
        /// read, the output cannot be written or is the input, or reading or writing failed.</exception>
        /// <exception cref="OutOfMemoryException">Key setup ran out of memory.</exception>
        public static void EncryptFile(string input, string output, byte[] key)
        {
            TransformFile(input, output, key, true);
        }

        /// <summary>Decrypts the file <paramref name="input"/> into <paramref name="output"/>,
        /// which is created or emptied first and gets exactly the input's length.</summary>
        /// <param name="input">The ciphertext file.</param>
        /// <param name="output">The plaintext file. It must not be the input.</param>
        /// <param name="key">The key it was encrypted under.</param>
        /// <remarks>As <see cref="EncryptFile"/>.</remarks>
        /// <exception cref="ArgumentNullException">An argument is null.</exception>
        /// <exception cref="ArgumentException">A path or <paramref name="key"/> is empty.</exception>
        /// <exception cref="FileNotFoundException"><paramref name="input"/> does not exist.</exception>
        /// <exception cref="VeltranoException">(an <see cref="IOException"/>) The input cannot be
        /// read, the output cannot be written or is the input, or reading or writing failed.</exception>
        /// <exception cref="OutOfMemoryException">Key setup ran out of memory.</exception>
        public static void DecryptFile(string input, string output, byte[] key)
        {
            TransformFile(input, output, key, false);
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

        private static void TransformFile(string input, string output, byte[] key, bool encrypt)
        {
            string function = encrypt ? "Veltrano_FileEncryption" : "Veltrano_FileDecryption";
            if (input == null) throw new ArgumentNullException("input");
            if (output == null) throw new ArgumentNullException("output");
            if (input.Length == 0) throw new ArgumentException("The input path is empty.", "input");
            if (output.Length == 0) throw new ArgumentException("The output path is empty.", "output");
            CheckKey(key);
            NativeLoader.EnsureLoaded();
            int result = encrypt
                ? NativeMethods.Veltrano_FileEncryption(input, output, ref key[0], key.Length)
                : NativeMethods.Veltrano_FileDecryption(input, output, ref key[0], key.Length);
            switch (result)
            {
                case NativeMethods.VELTRANO_OK:
                    return;
                case NativeMethods.VELTRANO_FILE_INPUT_NOT_OPENED:
                    if (!File.Exists(input) && !Directory.Exists(input))
                        throw new FileNotFoundException("The input file does not exist: " + input, input);
                    throw new VeltranoException(function, result, "the input cannot be opened for reading, or is a directory: " + input);
                case NativeMethods.VELTRANO_FILE_OUTPUT_NOT_OPENED:
                    throw new VeltranoException(function, result, "the output cannot be opened for writing, or is the input: " + output);
                case NativeMethods.VELTRANO_FILE_KEY_SETUP_FAILED:  // or VELTRANO_FILE_NO_MEMORY, equal
                    throw KeySetupFailed(result);
                case NativeMethods.VELTRANO_FILE_IO_FAILED:
                    throw new VeltranoException(function, result, "reading " + input + " or writing " + output + " failed");
                default:
                    throw new VeltranoException(function, result, "unknown result code, for " + input + " and " + output);
            }
        }
    }
}
