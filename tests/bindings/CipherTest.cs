// Veltrano.Net.dll against the native library, run under Mono: every shared
// vector through Cipher's overloads (into a new array, into the caller's and
// in place), a KeyStream cut at random points,
// a VeltranoStream written and read in random chunks, and the file calls;
// the exception each misuse and failure becomes; the slot pool through
// Dispose and finalization; and key streams from many threads at once.
//
//   mono CipherTest.exe VECTORS_DIR WORK_DIR
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Veltrano;

// What the checks of the writer's rows ask of the C library, on Linux.
static class Native
{
    [DllImport("libc", SetLastError = true)] internal static extern int symlink(string target, string path);
    [DllImport("libc", SetLastError = true)] internal static extern int chown(string path, int owner, int group);
    [DllImport("libc", SetLastError = true)] internal static extern int chmod(string path, int mode);
    [DllImport("libc", SetLastError = true)] internal static extern int geteuid();
    [DllImport("libc", SetLastError = true)]
    internal static extern int setxattr(string path, string name, byte[] value, IntPtr size, int flags);
    [DllImport("libc", SetLastError = true)]
    internal static extern IntPtr getxattr(string path, string name, byte[] value, IntPtr size);
    [DllImport("libc", SetLastError = true)]
    private static extern int statx(int dirfd, string path, int flags, uint mask, byte[] buffer);
    [DllImport("libc", SetLastError = true)]
    private static extern IntPtr readlink(string path, byte[] buffer, IntPtr size);

    // Owner, group and permission bits, as "uid:gid mode" in octal.
    internal static string Owner(string path)
    {
        var buffer = new byte[256];
        // STATX_MODE | STATX_UID | STATX_GID; the layout is the same on every CPU.
        if (statx(-100, path, 0, 0x2 | 0x8 | 0x10, buffer) != 0) return "none";
        return BitConverter.ToUInt32(buffer, 20) + ":" + BitConverter.ToUInt32(buffer, 24) + " " +
               Convert.ToString(BitConverter.ToUInt16(buffer, 28) & 0xfff, 8);
    }

    internal static byte[] Attribute(string path, string name)
    {
        var value = new byte[256];
        long n = getxattr(path, name, value, (IntPtr)value.Length).ToInt64();
        if (n < 0) return null;
        Array.Resize(ref value, (int)n);
        return value;
    }

    // Whether this process holds path open, by its descriptors' links.
    internal static bool HoldsOpen(string path)
    {
        var buffer = new byte[4096];
        string[] fds;
        try { fds = Directory.GetFileSystemEntries("/proc/self/fd"); }
        catch (IOException) { return false; }
        foreach (var fd in fds)
        {
            long n = readlink(fd, buffer, (IntPtr)buffer.Length).ToInt64();
            if (n > 0 && Encoding.UTF8.GetString(buffer, 0, (int)n) == path) return true;
        }
        return false;
    }
}

static class CipherTest
{
    static int failures;

    static void Check(bool ok, string what)
    {
        if (ok) return;
        Console.WriteLine("check failed: " + what);
        Interlocked.Increment(ref failures);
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

    class Vector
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

    // Pieces of random lengths, 0 included, alternating between the
    // in-place form and the two-buffer form at shifted offsets.
    static byte[] Streamed(KeyStream stream, bool encrypt, byte[] input, Random random)
    {
        var output = new byte[input.Length];
        for (int at = 0; at < input.Length;)
        {
            int piece = Math.Min(random.Next(0, 12), input.Length - at);
            if (random.Next(2) == 0)
            {
                Array.Copy(input, at, output, at, piece);
                if (encrypt) stream.Encrypt(output, at, piece);
                else stream.Decrypt(output, at, piece);
            }
            else
            {
                var source = new byte[piece + 3];
                Array.Copy(input, at, source, 3, piece);
                if (encrypt) stream.Encrypt(source, 3, output, at, piece);
                else stream.Decrypt(source, 3, output, at, piece);
            }
            at += piece;
        }
        return output;
    }

    static int Chunk(Random random, int left)
    {
        // Mostly small, now and then past the stream's own 64 KiB chunk.
        int most = random.Next(8) == 0 ? 150000 : 40;
        return Math.Min(random.Next(0, most), left);
    }

    static byte[] ThroughStream(Vector v, Random random)
    {
        if (v.Encrypt)
        {
            var inner = new MemoryStream();
            using (var stream = new VeltranoStream(inner, v.Key, VeltranoStreamMode.Encrypt, true))
            {
                var copy = (byte[])v.Input.Clone();
                for (int at = 0; at < v.Input.Length;)
                {
                    int piece = Chunk(random, v.Input.Length - at);
                    stream.Write(copy, at, piece);
                    at += piece;
                }
                Check(Same(copy, v.Input), "VeltranoStream.Write leaves the caller's buffer alone");
            }
            Check(inner.CanWrite, "leaveOpen: the inner stream stays open");
            return inner.ToArray();
        }
        var source = new MemoryStream(v.Input);
        var output = new MemoryStream();
        using (var stream = new VeltranoStream(source, v.Key, VeltranoStreamMode.Decrypt, false))
        {
            var buffer = new byte[160000];
            for (;;)
            {
                int offset = random.Next(0, 3);
                int read = stream.Read(buffer, offset, Math.Max(1, Chunk(random, buffer.Length - offset)));
                if (read == 0) break;
                output.Write(buffer, offset, read);
            }
        }
        Check(!source.CanRead, "without leaveOpen the inner stream is disposed");
        return output.ToArray();
    }

    // A vector of its own, long enough for the stream's chunking.
    static Vector Long(Random random, bool encrypt)
    {
        var v = new Vector { Encrypt = encrypt, Key = new byte[37], Input = new byte[300001] };
        random.NextBytes(v.Key);
        random.NextBytes(v.Input);
        v.Output = encrypt ? Cipher.Encrypt(v.Input, v.Key) : Cipher.Decrypt(v.Input, v.Key);
        return v;
    }

    static void Vectors(List<Vector> vectors, string work)
    {
        string plainPath = Path.Combine(work, "in.bin"), cipherPath = Path.Combine(work, "out.bin");
        var random = new Random(20261223);
        Check(vectors.Count > 100, "vectors loaded");
        var all = new List<Vector>(vectors);
        all.Add(Long(random, true));
        all.Add(Long(random, false));
        for (int n = 0; n < all.Count; ++n)
        {
            var v = all[n];
            string name = "vector " + n;
            var whole = v.Encrypt ? Cipher.Encrypt(v.Input, v.Key) : Cipher.Decrypt(v.Input, v.Key);
            Check(Same(whole, v.Output), name + ": Cipher");
            // The range overload, between bytes it must not touch.
            int before = random.Next(0, 5);
            var framed = new byte[before + v.Input.Length + 4];
            random.NextBytes(framed);
            Array.Copy(v.Input, 0, framed, before, v.Input.Length);
            var ranged = v.Encrypt ? Cipher.Encrypt(framed, before, v.Input.Length, v.Key)
                                   : Cipher.Decrypt(framed, before, v.Input.Length, v.Key);
            Check(Same(ranged, v.Output), name + ": Cipher, offset and count");
            // Into the caller's array, between bytes it must not touch; and in
            // place, the input's array as the output at the same offset.
            int at = random.Next(0, 5);
            var into = new byte[at + v.Input.Length + 3];
            random.NextBytes(into);
            var expected = (byte[])into.Clone();
            Array.Copy(v.Output, 0, expected, at, v.Output.Length);
            if (v.Encrypt) Cipher.Encrypt(framed, before, v.Input.Length, into, at, v.Key);
            else Cipher.Decrypt(framed, before, v.Input.Length, into, at, v.Key);
            Check(Same(into, expected), name + ": Cipher into the caller's array");
            expected = (byte[])framed.Clone();
            Array.Copy(v.Output, 0, expected, before, v.Output.Length);
            if (v.Encrypt) Cipher.Encrypt(framed, before, v.Input.Length, framed, before, v.Key);
            else Cipher.Decrypt(framed, before, v.Input.Length, framed, before, v.Key);
            Check(Same(framed, expected), name + ": Cipher in place");
            using (var stream = new KeyStream(v.Key))
                Check(Same(Streamed(stream, v.Encrypt, v.Input, random), v.Output), name + ": KeyStream cut at random points");
            Check(Same(ThroughStream(v, random), v.Output), name + ": VeltranoStream in random chunks");
            if (n % 8 == 0)
            {
                File.WriteAllBytes(plainPath, v.Input);
                if (v.Encrypt) Cipher.EncryptFile(plainPath, cipherPath, v.Key, true);
                else Cipher.DecryptFile(plainPath, cipherPath, v.Key, true);
                Check(Same(File.ReadAllBytes(cipherPath), v.Output), name + ": file call");
            }
        }
    }

    struct Case
    {
        public string Name;
        public Action Call;
        public Type Expected;
        public string InMessage;
    }

    static Case Row(string name, Type expected, Action call, string inMessage = null)
    {
        return new Case { Name = name, Call = call, Expected = expected, InMessage = inMessage };
    }

    static void Exceptions(string work)
    {
        var key = new byte[] { 1, 2, 3 };
        var data = new byte[] { 4, 5, 6, 7 };
        var empty = new byte[0];
        string plain = Path.Combine(work, "plain.bin"), output = Path.Combine(work, "cipher.bin");
        string missing = Path.Combine(work, "none"), badOutput = Path.Combine(missing, "x");
        string existing = Path.Combine(work, "existing.bin"), alias = Path.Combine(work, "alias.bin");
        File.WriteAllBytes(plain, data);
        File.WriteAllBytes(existing, data);
        File.Delete(alias);
        Check(Native.symlink(plain, alias) == 0, "a link to the input");
        var disposed = new KeyStream(key);
        disposed.Dispose();
        var closedStream = new VeltranoStream(new MemoryStream(), key, VeltranoStreamMode.Encrypt);
        closedStream.Dispose();
        Type argNull = typeof(ArgumentNullException), arg = typeof(ArgumentException),
             range = typeof(ArgumentOutOfRangeException), io = typeof(IOException);
        var cases = new[] {
            Row("Encrypt, null data", argNull, () => Cipher.Encrypt(null, key)),
            Row("Decrypt, null key", argNull, () => Cipher.Decrypt(data, null)),
            Row("Encrypt, empty key", arg, () => Cipher.Encrypt(data, empty)),
            Row("Encrypt, empty key and data", arg, () => Cipher.Encrypt(empty, empty)),
            Row("Decrypt, negative offset", range, () => Cipher.Decrypt(data, -1, 1, key)),
            Row("Encrypt, negative count", range, () => Cipher.Encrypt(data, 0, -1, key)),
            Row("Encrypt, range past the end", arg, () => Cipher.Encrypt(data, 2, 3, key)),
            Row("Encrypt, offset and count overflow", arg, () => Cipher.Encrypt(data, 1, int.MaxValue, key)),
            Row("Encrypt into, null input", argNull, () => Cipher.Encrypt(null, 0, 1, data, 0, key), "input"),
            Row("Decrypt into, null output", argNull, () => Cipher.Decrypt(data, 0, 1, null, 0, key), "output"),
            Row("Encrypt into, null key", argNull, () => Cipher.Encrypt(data, 0, 1, new byte[1], 0, null), "key"),
            Row("Decrypt into, negative input offset", range, () => Cipher.Decrypt(data, -1, 1, new byte[1], 0, key), "inputOffset"),
            Row("Encrypt into, negative output offset", range, () => Cipher.Encrypt(data, 0, 1, new byte[1], -1, key), "outputOffset"),
            Row("Encrypt into, negative count", range, () => Cipher.Encrypt(data, 0, -1, new byte[1], 0, key), "count"),
            Row("Encrypt into, input range past the end", arg, () => Cipher.Encrypt(data, 1, 4, new byte[4], 0, key)),
            Row("Decrypt into, output range past the end", arg, () => Cipher.Decrypt(data, 0, 4, new byte[4], 1, key)),
            Row("Encrypt into, output offset and count overflow", arg, () => Cipher.Encrypt(data, 0, 4, new byte[4], int.MaxValue, key)),
            Row("Encrypt into, ranges overlapping in part", arg, () => Cipher.Encrypt(data, 0, 3, data, 1, key)),
            Row("Decrypt into, empty key", arg, () => Cipher.Decrypt(data, 0, 1, new byte[1], 0, empty)),
            Row("EncryptFile, missing input", typeof(FileNotFoundException),
                () => Cipher.EncryptFile(missing, output, key), missing),
            Row("EncryptFile, missing input, the output there", typeof(FileNotFoundException),
                () => Cipher.EncryptFile(missing, plain, key), missing),
            Row("EncryptFile, the output there", io, () => Cipher.EncryptFile(plain, existing, key),
                "pass overwrite: true"),
            Row("DecryptFile, a directory as input", io, () => Cipher.DecryptFile(work, output, key), "cannot open"),
            Row("DecryptFile, output in a missing folder", typeof(DirectoryNotFoundException),
                () => Cipher.DecryptFile(plain, badOutput, key), badOutput),
            Row("EncryptFile, output is the input", io, () => Cipher.EncryptFile(plain, plain, key, true), "the output is the input"),
            Row("EncryptFile, output is the input by a link", io,
                () => Cipher.EncryptFile(plain, alias, key, true), "the output is the input"),
            Row("EncryptFile, output is a directory", io, () => Cipher.EncryptFile(plain, work, key, true), "cannot write"),
            Row("EncryptFile, output is a device", io,
                () => Cipher.EncryptFile(plain, "/dev/null", key, true), "not a regular file, never replaced"),
            Row("EncryptFile, empty key", arg, () => Cipher.EncryptFile(plain, output, empty)),
            Row("EncryptFile, null input", argNull, () => Cipher.EncryptFile(null, output, key)),
            Row("DecryptFile, null output", argNull, () => Cipher.DecryptFile(plain, null, key)),
            Row("EncryptFile, empty input path", arg, () => Cipher.EncryptFile("", output, key)),
            Row("EncryptFile, a NUL in the output path", arg, () => Cipher.EncryptFile(plain, output + "\0x", key), "output"),
            Row("KeyStream, null key", argNull, () => new KeyStream(null)),
            Row("KeyStream, empty key", arg, () => new KeyStream(empty)),
            Row("KeyStream, range past the end", arg, () => { using (var s = new KeyStream(key)) s.Encrypt(data, 1, 4); }),
            Row("KeyStream, null output", argNull, () => { using (var s = new KeyStream(key)) s.Decrypt(data, 0, null, 0, 1); }),
            Row("KeyStream, output offset negative", range, () => { using (var s = new KeyStream(key)) s.Decrypt(data, 0, data, -1, 1); }),
            Row("KeyStream, ranges overlapping in part", arg, () => { using (var s = new KeyStream(key)) s.Encrypt(data, 0, data, 1, 3); }),
            Row("KeyStream, after Dispose", typeof(ObjectDisposedException), () => disposed.Encrypt(data, 0, 1)),
            Row("KeyStream, after Dispose, nothing to do", typeof(ObjectDisposedException), () => disposed.Decrypt(data, 0, data, 0, 0)),
            Row("VeltranoStream, null inner", argNull, () => new VeltranoStream(null, key, VeltranoStreamMode.Encrypt)),
            Row("VeltranoStream, encrypting into a read-only stream", arg,
                () => new VeltranoStream(new MemoryStream(data, false), key, VeltranoStreamMode.Encrypt)),
            Row("VeltranoStream, no such mode", range, () => new VeltranoStream(new MemoryStream(), key, (VeltranoStreamMode)7)),
            Row("VeltranoStream, empty key", arg, () => new VeltranoStream(new MemoryStream(), empty, VeltranoStreamMode.Decrypt)),
            Row("VeltranoStream, reading an encrypting stream", typeof(NotSupportedException),
                () => { using (var s = new VeltranoStream(new MemoryStream(), key, VeltranoStreamMode.Encrypt)) s.Read(data, 0, 1); }),
            Row("VeltranoStream, seeking", typeof(NotSupportedException),
                () => { using (var s = new VeltranoStream(new MemoryStream(), key, VeltranoStreamMode.Encrypt)) s.Seek(0, SeekOrigin.Begin); }),
            Row("VeltranoStream, after Dispose", typeof(ObjectDisposedException), () => closedStream.Write(data, 0, 1)),
        };
        foreach (var c in cases)
        {
            Exception caught = null;
            try { c.Call(); } catch (Exception e) { caught = e; }
            if (caught == null)
            {
                Check(false, c.Name + ": nothing thrown, expected " + c.Expected.Name);
                continue;
            }
            Check(caught.GetType() == c.Expected, c.Name + ": " + caught.GetType().Name + " (" + caught.Message + "), expected " + c.Expected.Name);
            if (c.InMessage != null)
                Check(caught.Message.Contains(c.InMessage), c.Name + ": message \"" + caught.Message + "\" lacks \"" + c.InMessage + "\"");
        }
        Check(!File.Exists(plain) || Same(File.ReadAllBytes(plain), data), "the refused calls left the input alone");
        Check(Catch<Exception>(() => Cipher.Encrypt(data, data.Length, 0, empty, 0, key)) == null,
              "nothing to encrypt at the end of both arrays");
        var notFound = Catch<FileNotFoundException>(() => Cipher.EncryptFile(missing, output, key));
        Check(notFound != null && notFound.FileName == missing, "FileNotFoundException names the file");
    }

    static bool NoTemporaries(string dir)
    {
        foreach (var path in Directory.GetFiles(dir))
            if (Path.GetFileName(path).Contains(".veltrano-")) return false;
        return true;
    }

    // The file calls' rules, those of the C++ and Python faces: an existing
    // output is refused unless overwrite is true, and then replaced whole;
    // any Unicode name works; no temporary is left; the export's bytes.
    static void FileRules(string work)
    {
        string dir = Path.Combine(work, "rules");
        if (Directory.Exists(dir)) Directory.Delete(dir, true);  // a run before this one's
        Directory.CreateDirectory(dir);
        var key = new byte[] { 9, 8, 7, 6, 5 };
        var data = new byte[70001];
        new Random(27).NextBytes(data);
        string plain = Path.Combine(dir, "plain.bin"), output = Path.Combine(dir, "out.vt");
        File.WriteAllBytes(plain, data);
        var old = new byte[26];
        File.WriteAllBytes(output, old);
        var refused = Catch<IOException>(() => Cipher.EncryptFile(plain, output, key));
        Check(refused != null && refused.Message.Contains("exists"), "an existing output is refused: " + refused);
        Check(Same(File.ReadAllBytes(output), old), "a refused output is left as it was");
        Check(Catch<IOException>(() => Cipher.DecryptFile(plain, output, key, false)) != null, "DecryptFile refuses it too");
        Cipher.EncryptFile(plain, output, key, true);
        Check(Same(File.ReadAllBytes(output), Cipher.Encrypt(data, key)), "overwrite replaces it with the ciphertext");
        string unicode = Path.Combine(dir, "Z\u00fcrich \u0444\u0430\u0439\u043b \ud83d\ude00.txt");
        Cipher.DecryptFile(output, unicode, key);
        Check(Same(File.ReadAllBytes(unicode), data), "a Unicode name, and the plaintext back");
        Check(NoTemporaries(dir), "no temporary is left");
        var failed = Catch<FileNotFoundException>(() => Cipher.EncryptFile(Path.Combine(dir, "gone"), Path.Combine(dir, "new"), key));
        Check(failed != null && !File.Exists(Path.Combine(dir, "new")) && NoTemporaries(dir), "a failed call leaves nothing");
    }

    // The atomic writer's rows, run through .NET: names of 230 to 255 bytes
    // (whose temporary must be shortened to fit), new and replaced; an input
    // that shrinks while it is read, which fails and leaves no output or the
    // old one; and a replaced output's owner, group, mode, extended
    // attribute and ACL, which it keeps.
    static void WriterRows(string work)
    {
        string dir = Path.Combine(work, "writer");
        if (Directory.Exists(dir)) Directory.Delete(dir, true);
        Directory.CreateDirectory(dir);
        var key = new byte[] { 3, 1, 4, 1, 5 };
        var data = new byte[50000];
        new Random(9).NextBytes(data);
        byte[] cipher = Cipher.Encrypt(data, key);
        string plain = Path.Combine(dir, "plain");
        File.WriteAllBytes(plain, data);

        // Byte lengths, not characters: "\u00fc" is two bytes in UTF-8.
        var names = new[] {
            new string('n', 230), new string('n', 240), new string('n', 254), new string('n', 255),
            new string('\u00fc', 127) + "n",
        };
        foreach (var name in names)
        {
            string what = Encoding.UTF8.GetByteCount(name) + "-byte name";
            string output = Path.Combine(dir, name);
            try
            {
                Cipher.EncryptFile(plain, output, key);
                Check(Same(File.ReadAllBytes(output), cipher), what + ": new output");
                File.WriteAllBytes(output, new byte[3]);
                Cipher.EncryptFile(plain, output, key, true);
                Check(Same(File.ReadAllBytes(output), cipher), what + ": replaced output");
            }
            catch (Exception e)
            {
                Check(false, what + ": " + e.GetType().Name + ": " + e.Message);
            }
            File.Delete(output);
        }
        Check(NoTemporaries(dir), "long names: no temporary is left");

        // Cut to 1 MiB once the call holds it open: the bytes read are no
        // whole state of the file. Large enough that the call is still
        // reading when it is cut; sparse but for its first bytes, so that it
        // costs no disk (a file with no blocks at all is taken for one of
        // procfs, whose size is no length, and not checked).
        foreach (bool replacing in new[] { false, true })
        {
            string what = replacing ? "shrinks, over an output" : "shrinks, new output";
            string input = Path.Combine(dir, "shrinking"), output = Path.Combine(dir, "shrunk.out");
            using (var f = new FileStream(input, FileMode.Create))
            {
                f.Write(data, 0, data.Length);
                f.SetLength(256L << 20);
            }
            var old = new byte[] { 1, 2, 3 };
            if (replacing) File.WriteAllBytes(output, old);
            Exception thrown = null;
            var returned = new ManualResetEvent(false);  // IsAlive may be false before the thread runs
            var call = new Thread(() => {
                try { Cipher.EncryptFile(input, output, key, replacing); }
                catch (Exception e) { thrown = e; }
                returned.Set();
            });
            call.Start();
            while (!returned.WaitOne(0) && !Native.HoldsOpen(input)) Thread.Yield();
            using (var f = new FileStream(input, FileMode.Open, FileAccess.Write, FileShare.ReadWrite))
                f.SetLength(1L << 20);
            call.Join();
            Check(thrown is IOException && thrown.Message.Contains("file size changed while reading") &&
                  thrown.Message.Contains(input), what + ": " + thrown);
            Check(replacing ? File.Exists(output) && Same(File.ReadAllBytes(output), old) : !File.Exists(output),
                  what + ": the old output as it was, or none");
            Check(NoTemporaries(dir), what + ": no temporary is left");
            File.Delete(input);
            File.Delete(output);
        }

        // Owner rw, user 65534 r, group r, mask r, others nothing: mode 0640,
        // owned by nobody:nogroup where this process may give it away.
        string kept = Path.Combine(dir, "kept");
        File.WriteAllBytes(kept, new byte[7]);
        bool root = Native.geteuid() == 0;
        if (root) Check(Native.chown(kept, 65534, 65534) == 0, "chown to nobody:nogroup");
        Native.chmod(kept, 0x1a0);
        string owner = Native.Owner(kept);
        byte[] value = Encoding.ASCII.GetBytes("kept");
        if (Native.setxattr(kept, "user.veltrano", value, (IntPtr)value.Length, 0) != 0)
        {
            Console.WriteLine("note: no user attributes in " + dir + ": their row is left out");
            return;
        }
        var acl = new List<byte> { 2, 0, 0, 0 };
        foreach (var entry in new[] { new[] { 0x01, 6, -1 }, new[] { 0x02, 4, 65534 }, new[] { 0x04, 4, -1 },
                                      new[] { 0x10, 4, -1 }, new[] { 0x20, 0, -1 } })
        {
            acl.AddRange(BitConverter.GetBytes((ushort)entry[0]));
            acl.AddRange(BitConverter.GetBytes((ushort)entry[1]));
            acl.AddRange(BitConverter.GetBytes(entry[2]));
        }
        bool withAcl = Native.setxattr(kept, "system.posix_acl_access", acl.ToArray(), (IntPtr)acl.Count, 0) == 0;
        Cipher.EncryptFile(plain, kept, key, true);
        Check(Same(File.ReadAllBytes(kept), cipher), "attributes: replaced with the ciphertext");
        Check(Native.Owner(kept) == owner && owner.EndsWith(" 640") && (!root || owner.StartsWith("65534:65534 ")),
              "attributes: owner, group and mode kept: " + owner + ", now " + Native.Owner(kept));
        var got = Native.Attribute(kept, "user.veltrano");
        Check(got != null && Same(got, value), "attributes: the user. attribute kept");
        if (withAcl)
        {
            got = Native.Attribute(kept, "system.posix_acl_access");
            Check(got != null && Same(got, acl.ToArray()), "attributes: the ACL kept");
        }
    }

    // A folder the process may not write into, and an input it may not
    // read: UnauthorizedAccessException, as the framework's own file calls
    // throw it. As root, whom modes do not stop, the folder is made
    // immutable instead (where chattr and the file system allow it), and
    // the input's row is left out.
    static void AccessRefused(string work)
    {
        string dir = Path.Combine(work, "refused"), locked = Path.Combine(dir, "locked");
        string plain = Path.Combine(dir, "plain");
        if (Directory.Exists(locked)) Chattr("-i", locked);
        if (Directory.Exists(dir)) Directory.Delete(dir, true);
        Directory.CreateDirectory(locked);
        File.WriteAllBytes(plain, new byte[] { 1, 2, 3 });
        var key = new byte[] { 4 };
        bool root = Native.geteuid() == 0;
        if (root ? Chattr("+i", locked) : Native.chmod(locked, 0x16d) == 0)  // 0555
        {
            try
            {
                var e = Catch<Exception>(() => Cipher.EncryptFile(plain, Path.Combine(locked, "out"), key));
                Check(e is UnauthorizedAccessException, "a folder that may not be written: " + e);
            }
            finally
            {
                if (root) Chattr("-i", locked);
                else Native.chmod(locked, 0x1ed);
            }
        }
        else
        {
            Console.WriteLine("note: " + locked + " cannot be made unwritable here: its row is left out");
        }
        if (!root)
        {
            Native.chmod(plain, 0);
            var e = Catch<Exception>(() => Cipher.EncryptFile(plain, Path.Combine(dir, "out"), key));
            Check(e is UnauthorizedAccessException, "an input that may not be read: " + e);
            Native.chmod(plain, 0x180);
        }
    }

    static bool Chattr(string change, string path)
    {
        try
        {
            using (var p = System.Diagnostics.Process.Start(new System.Diagnostics.ProcessStartInfo("chattr", change + " " + path)
                                                            { UseShellExecute = false, RedirectStandardError = true }))
            {
                p.StandardError.ReadToEnd();
                p.WaitForExit();
                return p.ExitCode == 0;
            }
        }
        catch (System.ComponentModel.Win32Exception)
        {
            return false;  // no chattr
        }
    }

    static T Catch<T>(Action call) where T : Exception
    {
        try { call(); } catch (T e) { return e; }
        return null;
    }

    // Key streams the caller drops, made on a thread that then ends, so
    // that no stale reference on this thread's stack keeps them alive.
    static void Abandon(int count)
    {
        var thread = new Thread(() => { for (int i = 0; i < count; ++i) new KeyStream(new byte[] { (byte)i }); });
        thread.Start();
        thread.Join();
    }

    [MethodImpl(MethodImplOptions.NoInlining)]
    static void Slots()
    {
        var key = new byte[] { 9, 8, 7 };
        var data = new byte[] { 1, 2, 3, 4, 5, 6, 7, 8, 9 };
        var held = new List<KeyStream>();
        for (int i = 0; i < 100; ++i) held.Add(new KeyStream(key));
        Check(Catch<InvalidOperationException>(() => new KeyStream(key)) != null, "the 101st KeyStream is refused");
        held[42].Dispose();
        held[42].Dispose();
        using (var again = new KeyStream(key))
        {
            var bytes = (byte[])data.Clone();
            again.Encrypt(bytes, 0, bytes.Length);
            Check(Same(bytes, Cipher.Encrypt(data, key)), "a slot given back by Dispose serves a new key stream");
            Check(Catch<InvalidOperationException>(() => new KeyStream(key)) != null, "still full");
        }
        foreach (var stream in held) stream.Dispose();
        held.Clear();

        // An empty nursery first, so that no collection can finalize some of
        // the abandoned ones before the check that they still hold slots.
        GC.Collect();
        GC.WaitForPendingFinalizers();
        Abandon(100);
        Check(Catch<InvalidOperationException>(() => new KeyStream(key)) != null, "abandoned key streams hold their slots until finalized");
        for (int round = 0; round < 3; ++round)
        {
            GC.Collect();
            GC.WaitForPendingFinalizers();
        }
        for (int i = 0; i < 100; ++i)
        {
            var stream = Catch<InvalidOperationException>(() => held.Add(new KeyStream(key)));
            if (stream != null)
            {
                Check(false, "finalization gave back only " + i + " slots");
                break;
            }
        }
        foreach (var stream in held) stream.Dispose();
    }

    // Many threads, each with key streams of its own, against the one-shot
    // bytes; and a Dispose while another thread is encrypting.
    static void Threads(List<Vector> vectors)
    {
        var threads = new List<Thread>();
        for (int t = 0; t < 8; ++t)
        {
            int seed = t;
            threads.Add(new Thread(() => {
                var random = new Random(seed);
                for (int round = 0; round < 200; ++round)
                {
                    var v = vectors[random.Next(vectors.Count)];
                    using (var stream = new KeyStream(v.Key))
                        Check(Same(Streamed(stream, v.Encrypt, v.Input, random), v.Output), "thread " + seed + ": key stream");
                }
            }));
        }
        foreach (var thread in threads) thread.Start();
        foreach (var thread in threads) thread.Join();

        var shared = new KeyStream(new byte[] { 5 });
        Exception ended = null;
        var worker = new Thread(() => {
            var buffer = new byte[1 << 20];
            try { for (;;) shared.Encrypt(buffer, 0, buffer.Length); }
            catch (Exception e) { ended = e; }
        });
        worker.Start();
        Thread.Sleep(50);
        shared.Dispose();
        worker.Join();
        Check(ended is ObjectDisposedException, "Dispose during another thread's calls: " + ended);
    }

    static int Main(string[] args)
    {
        var vectors = Load(Path.Combine(args[0], "transform.txt"));
        string work = args[1];
        string version = args[2];  // the project's, "1.00"
        Directory.CreateDirectory(work);
        Check(Cipher.Version == "Veltrano-w Version " + version, "version: " + Cipher.Version);
        Check(Cipher.DevelopmentVersion == "Veltrano-w Ver" + version,
              "development version: " + Cipher.DevelopmentVersion);
        Check(Cipher.Copyright.StartsWith("Copyright (C) "), "copyright: " + Cipher.Copyright);
        Vectors(vectors, work);
        Exceptions(work);
        FileRules(work);
        WriterRows(work);
        AccessRefused(work);
        Slots();
        Threads(vectors);
        Console.WriteLine(failures == 0 ? "all checks passed" : failures + " checks failed");
        return failures == 0 ? 0 : 1;
    }
}
