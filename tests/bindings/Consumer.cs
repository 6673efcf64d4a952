// A program as a user of the NuGet package writes it, built from the
// package alone: one message through Cipher, a KeyStream cut in two, a
// VeltranoStream and a file through EncryptFile and DecryptFile (in the
// folder given), all of which must agree.
using System;
using System.IO;
using System.Linq;
using System.Runtime.Versioning;
using System.Text;
using Veltrano;

static class Consumer
{
    static int Main(string[] args)
    {
        byte[] key = Encoding.UTF8.GetBytes("consumer key");
        byte[] plain = Encoding.UTF8.GetBytes("A message from the package's consumer.");
        byte[] cipher = Cipher.Encrypt(plain, key);

        var pieces = (byte[])plain.Clone();
        using (var stream = new KeyStream(key))
        {
            stream.Encrypt(pieces, 0, 5);
            stream.Encrypt(pieces, 5, pieces.Length - 5);
        }

        var inner = new MemoryStream();
        using (var stream = new VeltranoStream(inner, key, VeltranoStreamMode.Encrypt, true))
            stream.Write(plain, 0, plain.Length);

        Directory.CreateDirectory(args[0]);
        string plainFile = Path.Combine(args[0], "plain"), cipherFile = Path.Combine(args[0], "cipher");
        string backFile = Path.Combine(args[0], "back");
        File.WriteAllBytes(plainFile, plain);
        Cipher.EncryptFile(plainFile, cipherFile, key, true);
        Cipher.DecryptFile(cipherFile, backFile, key, true);

        string framework = typeof(Cipher).Assembly.GetCustomAttributes(typeof(TargetFrameworkAttribute), false)
                               .Cast<TargetFrameworkAttribute>().Select(a => a.FrameworkName).FirstOrDefault();
        bool ok = !cipher.SequenceEqual(plain) && pieces.SequenceEqual(cipher) &&
                  inner.ToArray().SequenceEqual(cipher) &&
                  File.ReadAllBytes(cipherFile).SequenceEqual(cipher) && File.ReadAllBytes(backFile).SequenceEqual(plain) &&
                  Cipher.Decrypt(cipher, key).SequenceEqual(plain) &&
                  framework == ".NETFramework,Version=v4.6.2";
        Console.WriteLine(Cipher.Version + ", " + framework + ": " + (ok ? "the package works" : "MISMATCH"));
        return ok ? 0 : 1;
    }
}
