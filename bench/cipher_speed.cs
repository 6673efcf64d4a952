// Times Cipher.Encrypt from Veltrano.Net.dll on 1 MiB under Mono, each call
// one key setup and one buffer like the C one-shot call it is set against:
// into a new array, and into the caller's. Each figure is one line, its
// name first, in MB/s (10^6 bytes per second): the median of many rounds.
//
//   mono cipher_speed.exe [seconds per figure, default 2]
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using Veltrano;

static class CipherSpeed
{
    const int Rounds = 15;

    static double MedianSecondsPerCall(double seconds, Action call)
    {
        for (int i = 0; i < 20; ++i) call();  // the JIT, the caches and the allocator warm
        var rounds = new List<double>();
        while (rounds.Count < Rounds)
        {
            var watch = Stopwatch.StartNew();
            int calls = 0;
            do
            {
                call();
                ++calls;
            } while (watch.Elapsed.TotalSeconds < seconds / Rounds);
            rounds.Add(watch.Elapsed.TotalSeconds / calls);
        }
        rounds.Sort();
        return rounds[Rounds / 2];
    }

    static void Report(string name, int bytes, double seconds)
    {
        Console.WriteLine(name + " " + (bytes / seconds / 1e6).ToString("F0", CultureInfo.InvariantCulture) + " MB/s");
    }

    static int Main(string[] args)
    {
        double seconds = args.Length > 0 ? double.Parse(args[0], CultureInfo.InvariantCulture) : 2;
        const int size = 1 << 20;
        var input = new byte[size];
        var output = new byte[size];
        var key = new byte[16];
        var random = new Random(1);
        random.NextBytes(input);
        random.NextBytes(key);
        Report("Cipher.Encrypt/1MiB", size, MedianSecondsPerCall(seconds, () => Cipher.Encrypt(input, key)));
        Report("Cipher.Encrypt/into/1MiB", size,
               MedianSecondsPerCall(seconds, () => Cipher.Encrypt(input, 0, size, output, 0, key)));
        return 0;
    }
}
