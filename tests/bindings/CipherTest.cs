// The C# declarations against the native library, run under Mono: every
// shared vector through the one-shot calls of both NativeMethods and Cipher,
// through a slot cut at random points and through the file calls; and the
// result codes each way in turns into.
//
//   mono CipherTest.exe VECTORS_DIR WORK_DIR
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using Veltrano;

static class CipherTest
{
    static int failures;

    static void Check(bool ok, string what)
    {
        if (ok) return;
        Console.WriteLine("check failed: " + what);
        ++failures;
    }

    static byte[] FromHex(string hex)
    {
        var bytes = new byte[hex.Length / 2];
        for (int i = 0; i < bytes.Length; ++i) bytes[i] = Convert.ToByte(hex.Substring(2 * i, 2), 16);
        return bytes;
    }

    static bool Same(byte[] a, byte[] b)
    {
        if (a.Length != b.Length) return false;
        for (int i = 0; i < a.Length; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    struct Vector
    {
        public bool Encrypt;
        public byte[] Key, Input, Output;
    }

    static List<Vector> Load(string path)
    {
        var vectors = new List<Vector>();
        foreach (var raw in File.ReadAllLines(path))
        {
            var line = raw.Trim();
            if (line.Length == 0 || line[0] == '#') continue;
            var fields = new Dictionary<string, string>();
            foreach (var field in line.Split(' '))
            {
                int eq = field.IndexOf('=');
                fields[field.Substring(0, eq)] = field.Substring(eq + 1);
            }
            vectors.Add(new Vector {
                Encrypt = fields["direction"] == "encrypt", Key = FromHex(fields["key"]),
                Input = FromHex(fields["input"]), Output = FromHex(fields["output"]) });
        }
        return vectors;
    }

    // The slot, fed pieces of random lengths (0 included) in fresh arrays.
    static byte[] Streamed(Vector v, Random random, int slot)
    {
        Check(NativeMethods.Veltrano_CreateKeyStream(v.Key, v.Key.Length, slot) == 0, "create slot");
        var output = new byte[v.Input.Length];
        for (int at = 0; at < v.Input.Length;)
        {
            int piece = Math.Min(random.Next(0, 12), v.Input.Length - at);
            var input = new byte[piece];
            var result = new byte[piece];
            Array.Copy(v.Input, at, input, 0, piece);
            int code = v.Encrypt ? NativeMethods.Veltrano_EncryptionS(input, result, piece, slot)
                                 : NativeMethods.Veltrano_DecryptionS(input, result, piece, slot);
            Check(code == 0, "stream piece");
            Array.Copy(result, 0, output, at, piece);
            at += piece;
        }
        Check(NativeMethods.Veltrano_ReleaseKeyStream(slot) == 0, "release slot");
        return output;
    }

    static int Code(Action call)
    {
        try
        {
            call();
            return 0;
        }
        catch (VeltranoException e)
        {
            Check(e.Message.Contains("result code " + e.ResultCode), "message names the code: " + e.Message);
            return e.ResultCode;
        }
    }

    static int Main(string[] args)
    {
        var vectors = Load(Path.Combine(args[0], "transform.txt"));
        string work = args[1];
        Directory.CreateDirectory(work);
        string plainPath = Path.Combine(work, "in.bin"), cipherPath = Path.Combine(work, "out.bin");
        var random = new Random(20261223);
        Check(vectors.Count > 100, "vectors loaded");

        for (int n = 0; n < vectors.Count; ++n)
        {
            var v = vectors[n];
            string name = "vector " + n;
            var native = new byte[v.Input.Length];
            int code = v.Encrypt
                ? NativeMethods.Veltrano_Encryption(v.Input, native, v.Key, v.Input.Length, v.Key.Length)
                : NativeMethods.Veltrano_Decryption(v.Input, native, v.Key, v.Input.Length, v.Key.Length);
            Check(code == 0 && Same(native, v.Output), name + ": one-shot export");
            var wrapped = v.Encrypt ? Cipher.Encrypt(v.Input, v.Key) : Cipher.Decrypt(v.Input, v.Key);
            Check(Same(wrapped, v.Output), name + ": Cipher");
            Check(Same(Streamed(v, random, n % 100), v.Output), name + ": slot cut at random points");
            if (n % 8 == 0)
            {
                File.WriteAllBytes(plainPath, v.Input);
                if (v.Encrypt) Cipher.EncryptFile(plainPath, cipherPath, v.Key);
                else Cipher.DecryptFile(plainPath, cipherPath, v.Key);
                Check(Same(File.ReadAllBytes(cipherPath), v.Output), name + ": file call");
            }
        }

        // What each failure becomes.
        var key = new byte[] { 1, 2, 3 };
        File.WriteAllBytes(plainPath, key);
        var codes = new[] {
            Tuple.Create("one-shot, empty key", Code(() => Cipher.Encrypt(key, new byte[0])), -1),
            Tuple.Create("file, missing input", Code(() => Cipher.EncryptFile(Path.Combine(work, "none"), cipherPath, key)), -1),
            Tuple.Create("file, output in a missing folder", Code(() => Cipher.DecryptFile(plainPath, Path.Combine(work, "none", "x"), key)), -2),
            Tuple.Create("file, output is the input", Code(() => Cipher.EncryptFile(plainPath, plainPath, key)), -2),
            Tuple.Create("file, empty key", Code(() => Cipher.EncryptFile(plainPath, cipherPath, new byte[0])), -3),
            Tuple.Create("create, slot 100", NativeMethods.Veltrano_CreateKeyStream(key, 3, 100), -1),
            Tuple.Create("create, key length 0", NativeMethods.Veltrano_CreateKeyStream(key, 0, 5), -2),
            Tuple.Create("release, slot -1", NativeMethods.Veltrano_ReleaseKeyStream(-1), -1),
            Tuple.Create("stream, slot 100", NativeMethods.Veltrano_EncryptionS(key, new byte[3], 3, 100), -1),
        };
        foreach (var c in codes) Check(c.Item2 == c.Item3, c.Item1 + ": " + c.Item2 + ", expected " + c.Item3);
        bool threw = false;
        try { Cipher.Encrypt(null, key); } catch (ArgumentNullException) { threw = true; }
        Check(threw, "null data refused before the DLL sees it");

        Check(Cipher.Version == "Veltrano-w Version 1.00", "version: " + Cipher.Version);
        Check(Cipher.DevelopmentVersion == "Veltrano-w Ver1.00", "development version");
        Check(NativeMethods.Veltrano_GetCopyright() == NativeMethods.Veltrano_GetCopyright(), "one static copyright");

        Console.WriteLine(failures == 0 ? "all checks passed" : failures + " checks failed");
        return failures == 0 ? 0 : 1;
    }
}
