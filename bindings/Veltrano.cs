// Veltrano for .NET: the eleven exports of Veltrano.dll and a small safe
// wrapper. Put Veltrano.dll of the process's architecture (x86 or x64 from
// the zip) beside the program; an "Any CPU" program runs as x64 on 64-bit
// Windows and needs the x64 DLL there.
//
// Paths are passed in the system's ANSI code page, as the DLL's file calls
// take narrow strings: a path with characters outside that code page cannot
// be named, and the file imports refuse it (ThrowOnUnmappableChar) rather
// than let a best-fit mapping turn it into another path.
//
// Buffers are byte[] of at least the length passed; the DLL checks no
// pointer, so NativeMethods is for careful callers and Cipher checks the
// lengths for everyone else.
using System;
using System.Runtime.InteropServices;

namespace Veltrano
{
    public static class NativeMethods
    {
        // The three queries return static strings that the DLL owns: IntPtr,
        // so that the marshaller never frees them. Read them with
        // Marshal.PtrToStringAnsi.
        [DllImport("Veltrano", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern IntPtr Veltrano_GetVersion();

        [DllImport("Veltrano", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern IntPtr Veltrano_GetDevelopmentVersion();

        [DllImport("Veltrano", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern IntPtr Veltrano_GetCopyright();

        // 0 built; -1 slot outside 0 to 99; -2 key setup failed.
        [DllImport("Veltrano", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int Veltrano_CreateKeyStream([In] byte[] key, int keyLength, int slot);

        // 0 released (also when empty); -1 slot outside 0 to 99.
        [DllImport("Veltrano", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int Veltrano_ReleaseKeyStream(int slot);

        // 0 done; -1 slot outside 0 to 99; -2 the slot holds no key stream.
        [DllImport("Veltrano", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int Veltrano_EncryptionS([In] byte[] input, [Out] byte[] output, int length, int slot);

        [DllImport("Veltrano", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int Veltrano_DecryptionS([In] byte[] input, [Out] byte[] output, int length, int slot);

        // 0 done; -1 key setup failed.
        [DllImport("Veltrano", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int Veltrano_Encryption([In] byte[] input, [Out] byte[] output, [In] byte[] key, int dataLength, int keyLength);

        [DllImport("Veltrano", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int Veltrano_Decryption([In] byte[] input, [Out] byte[] output, [In] byte[] key, int dataLength, int keyLength);

        // 0 done; -1 input not opened; -2 output not opened (or the same
        // file as the input); -3 key setup failed; -4 read or write failed.
        [DllImport("Veltrano", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Veltrano_FileEncryption(string inputPath, string outputPath, [In] byte[] key, int keyLength);

        [DllImport("Veltrano", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Veltrano_FileDecryption(string inputPath, string outputPath, [In] byte[] key, int keyLength);
    }

    // A failed call: the export and its result code.
    public class VeltranoException : Exception
    {
        public VeltranoException(string function, int resultCode, string meaning)
            : base(function + " failed with result code " + resultCode + ": " + meaning)
        {
            Function = function;
            ResultCode = resultCode;
        }

        public string Function { get; private set; }
        public int ResultCode { get; private set; }
    }

    // One-shot buffers and files, with arguments checked before the DLL
    // sees them; every failure is a VeltranoException.
    public static class Cipher
    {
        public static string Version
        {
            get { return Marshal.PtrToStringAnsi(NativeMethods.Veltrano_GetVersion()); }
        }

        public static string DevelopmentVersion
        {
            get { return Marshal.PtrToStringAnsi(NativeMethods.Veltrano_GetDevelopmentVersion()); }
        }

        public static string Copyright
        {
            get { return Marshal.PtrToStringAnsi(NativeMethods.Veltrano_GetCopyright()); }
        }

        public static byte[] Encrypt(byte[] data, byte[] key)
        {
            return OneShot("Veltrano_Encryption", data, key, true);
        }

        public static byte[] Decrypt(byte[] data, byte[] key)
        {
            return OneShot("Veltrano_Decryption", data, key, false);
        }

        public static void EncryptFile(string inputPath, string outputPath, byte[] key)
        {
            File("Veltrano_FileEncryption", inputPath, outputPath, key, true);
        }

        public static void DecryptFile(string inputPath, string outputPath, byte[] key)
        {
            File("Veltrano_FileDecryption", inputPath, outputPath, key, false);
        }

        private static byte[] OneShot(string function, byte[] data, byte[] key, bool encrypt)
        {
            if (data == null) throw new ArgumentNullException("data");
            if (key == null) throw new ArgumentNullException("key");
            byte[] output = new byte[data.Length];
            int result = encrypt
                ? NativeMethods.Veltrano_Encryption(data, output, key, data.Length, key.Length)
                : NativeMethods.Veltrano_Decryption(data, output, key, data.Length, key.Length);
            if (result != 0)
                throw new VeltranoException(function, result, "key setup failed: an empty key, or out of memory");
            return output;
        }

        private static void File(string function, string inputPath, string outputPath, byte[] key, bool encrypt)
        {
            if (inputPath == null) throw new ArgumentNullException("inputPath");
            if (outputPath == null) throw new ArgumentNullException("outputPath");
            if (key == null) throw new ArgumentNullException("key");
            int result = encrypt
                ? NativeMethods.Veltrano_FileEncryption(inputPath, outputPath, key, key.Length)
                : NativeMethods.Veltrano_FileDecryption(inputPath, outputPath, key, key.Length);
            switch (result)
            {
                case 0: return;
                case -1: throw new VeltranoException(function, result, "the input cannot be opened for reading, or is a directory");
                case -2: throw new VeltranoException(function, result, "the output cannot be opened for writing, or is the input");
                case -3: throw new VeltranoException(function, result, "key setup failed: an empty key, or out of memory");
                case -4: throw new VeltranoException(function, result, "reading the input or writing the output failed");
                default: throw new VeltranoException(function, result, "unknown result code");
            }
        }
    }
}
