// Veltrano.Net.dll with no native library beside it, run under Mono: each
// KeyStream that cannot reach the library throws DllNotFoundException and
// takes no slot with it, more times than there are slots, and the
// finalizers that run afterwards call nothing (an exception there would
// end the process).
//
//   mono NoLibraryTest.exe
using System;
using Veltrano;

static class NoLibraryTest
{
    static int Main()
    {
        int attempts = 150, missing = 0;
        for (int i = 0; i < attempts; ++i)
        {
            try
            {
                new KeyStream(new byte[] { 1 });
                Console.WriteLine("check failed: a KeyStream was made without the library");
            }
            catch (DllNotFoundException)
            {
                ++missing;
            }
            catch (Exception e)
            {
                Console.WriteLine("check failed: attempt " + i + " threw " + e.GetType() + ": " + e.Message);
            }
        }
        GC.Collect();
        GC.WaitForPendingFinalizers();
        if (missing != attempts) return 1;
        Console.WriteLine("ok: " + attempts + " attempts, each DllNotFoundException");
        return 0;
    }
}
