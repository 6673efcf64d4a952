// KeyStream: one of the native library's 100 slots, taken from a
// process-wide pool and given back through a SafeHandle.
using System;
using System.Runtime.CompilerServices;
using System.Runtime.ConstrainedExecution;
using System.Runtime.InteropServices;

namespace Veltrano
{
    // The slot numbers 0 to 99, each lent to at most one handle at a time.
    internal static class SlotPool
    {
        internal const int Count = 100;
        private static readonly object Gate = new object();
        private static readonly bool[] Taken = new bool[Count];

        internal static int Take()
        {
            lock (Gate)
            {
                for (int slot = 0; slot < Count; ++slot)
                {
                    if (Taken[slot]) continue;
                    Taken[slot] = true;
                    return slot;
                }
                return -1;
            }
        }

        internal static void Give(int slot)
        {
            lock (Gate) Taken[slot] = false;
        }
    }

    // A slot lent by the pool. Its release wipes the native key stream and
    // only then gives the number back, so the next owner never has its new
    // stream wiped; SafeHandle's count holds the release off until calls in
    // flight on other threads are done, and its critical finalizer releases
    // a slot whose KeyStream was never disposed.
    internal sealed class SlotHandle : SafeHandle
    {
        private static readonly IntPtr None = new IntPtr(-1);

        internal SlotHandle() : base(None, true) { }

        public override bool IsInvalid
        {
            get { return handle == None; }
        }

        internal int Slot
        {
            get { return handle.ToInt32(); }
        }

        // Takes a number from the pool into this handle; false when all are
        // lent. Nothing can fail between taking and holding it.
        internal bool TakeSlot()
        {
            bool taken = false;
            RuntimeHelpers.PrepareConstrainedRegions();
            try { }
            finally
            {
                int slot = SlotPool.Take();
                if (slot >= 0)
                {
                    SetHandle(new IntPtr(slot));
                    taken = true;
                }
            }
            return taken;
        }

        [ReliabilityContract(Consistency.WillNotCorruptState, Cer.Success)]
        protected override bool ReleaseHandle()
        {
            int slot = handle.ToInt32();
            NativeMethods.Veltrano_ReleaseKeyStream(slot);
            SlotPool.Give(slot);
            return true;
        }
    }

    /// <summary>A key stream over one of the native library's slots: data cut
    /// into calls at any byte gives the same bytes as one call over all of
    /// it.</summary>
    /// <remarks>
    /// <para>The library has 100 slots in a process; each <see cref="KeyStream"/>
    /// holds one from a process-wide pool until <see cref="Dispose"/>, or until
    /// it is finalized when a program forgets to dispose it. Dispose it early:
    /// a program that keeps more than 100 open cannot make another.</para>
    /// <para>Thread safety: every member is thread-safe, and calls on one
    /// instance are serialized. Distinct instances run in parallel. The bytes
    /// depend on the order of the calls, so share one instance across
    /// threads only where the order is yours. <see cref="Dispose"/> may be
    /// called from any thread: a call in progress completes first.</para>
    /// <para>Use one KeyStream for one direction: encrypting and decrypting
    /// both move the same stream on.</para>
    /// </remarks>
    public sealed class KeyStream : IDisposable
    {
        private readonly SlotHandle slot;
        private readonly object gate = new object();

        /// <summary>Sets up a key stream under <paramref name="key"/> in a free slot.</summary>
        /// <param name="key">The key: one byte or more, of any values. It is not kept.</param>
        /// <exception cref="ArgumentNullException"><paramref name="key"/> is null.</exception>
        /// <exception cref="ArgumentException"><paramref name="key"/> is empty.</exception>
        /// <exception cref="InvalidOperationException">All 100 slots of the process are taken.</exception>
        /// <exception cref="OutOfMemoryException">Key setup ran out of memory.</exception>
        public KeyStream(byte[] key)
        {
            Cipher.CheckKey(key);
            NativeLoader.EnsureLoaded();
            var handle = new SlotHandle();
            if (!handle.TakeSlot())
            {
                handle.Dispose();
                throw new InvalidOperationException(
                    "All " + SlotPool.Count + " key-stream slots of the process are taken: dispose a KeyStream first.");
            }
            int result;
            try
            {
                result = NativeMethods.Veltrano_CreateKeyStream(ref key[0], key.Length, handle.Slot);
            }
            catch
            {
                // The library could not be called (a missing DLL or export):
                // there is no native stream to wipe, and a release would call
                // it again, from the finalizer thread. The number goes back
                // here and the handle is closed without a release.
                int taken = handle.Slot;
                handle.SetHandleAsInvalid();
                SlotPool.Give(taken);
                throw;
            }
            if (result != NativeMethods.VELTRANO_OK)
            {
                handle.Dispose();
                throw Cipher.KeySetupFailed(result);
            }
            slot = handle;
        }

        /// <summary>Encrypts <paramref name="count"/> bytes of <paramref name="buffer"/> from
        /// <paramref name="offset"/> in place.</summary>
        /// <param name="buffer">The array that holds the plaintext, and then the ciphertext.</param>
        /// <param name="offset">Where the bytes start.</param>
        /// <param name="count">How many bytes; the stream moves on by as many.</param>
        /// <exception cref="ArgumentNullException"><paramref name="buffer"/> is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="offset"/> or <paramref name="count"/> is negative.</exception>
        /// <exception cref="ArgumentException">The range runs past the end of <paramref name="buffer"/>.</exception>
        /// <exception cref="ObjectDisposedException">The key stream has been disposed.</exception>
        public void Encrypt(byte[] buffer, int offset, int count)
        {
            Transform(buffer, offset, buffer, offset, count, true);
        }

        /// <summary>Encrypts <paramref name="count"/> bytes of <paramref name="input"/> from
        /// <paramref name="inOffset"/> into <paramref name="output"/> at
        /// <paramref name="outOffset"/>.</summary>
        /// <param name="input">The array that holds the plaintext.</param>
        /// <param name="inOffset">Where the plaintext starts.</param>
        /// <param name="output">The array the ciphertext goes to; it may be <paramref name="input"/>,
        /// at the same offset or at a range that does not overlap.</param>
        /// <param name="outOffset">Where the ciphertext goes.</param>
        /// <param name="count">How many bytes; the stream moves on by as many.</param>
        /// <exception cref="ArgumentNullException">An array is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException">An offset or <paramref name="count"/> is negative.</exception>
        /// <exception cref="ArgumentException">A range runs past the end of its array, or the two
        /// ranges overlap in part.</exception>
        /// <exception cref="ObjectDisposedException">The key stream has been disposed.</exception>
        public void Encrypt(byte[] input, int inOffset, byte[] output, int outOffset, int count)
        {
            Transform(input, inOffset, output, outOffset, count, true);
        }

        /// <summary>Decrypts <paramref name="count"/> bytes of <paramref name="buffer"/> from
        /// <paramref name="offset"/> in place.</summary>
        /// <param name="buffer">The array that holds the ciphertext, and then the plaintext.</param>
        /// <param name="offset">Where the bytes start.</param>
        /// <param name="count">How many bytes; the stream moves on by as many.</param>
        /// <exception cref="ArgumentNullException"><paramref name="buffer"/> is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="offset"/> or <paramref name="count"/> is negative.</exception>
        /// <exception cref="ArgumentException">The range runs past the end of <paramref name="buffer"/>.</exception>
        /// <exception cref="ObjectDisposedException">The key stream has been disposed.</exception>
        public void Decrypt(byte[] buffer, int offset, int count)
        {
            Transform(buffer, offset, buffer, offset, count, false);
        }

        /// <summary>Decrypts <paramref name="count"/> bytes of <paramref name="input"/> from
        /// <paramref name="inOffset"/> into <paramref name="output"/> at
        /// <paramref name="outOffset"/>.</summary>
        /// <param name="input">The array that holds the ciphertext.</param>
        /// <param name="inOffset">Where the ciphertext starts.</param>
        /// <param name="output">The array the plaintext goes to; it may be <paramref name="input"/>,
        /// at the same offset or at a range that does not overlap.</param>
        /// <param name="outOffset">Where the plaintext goes.</param>
        /// <param name="count">How many bytes; the stream moves on by as many.</param>
        /// <exception cref="ArgumentNullException">An array is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException">An offset or <paramref name="count"/> is negative.</exception>
        /// <exception cref="ArgumentException">A range runs past the end of its array, or the two
        /// ranges overlap in part.</exception>
        /// <exception cref="ObjectDisposedException">The key stream has been disposed.</exception>
        public void Decrypt(byte[] input, int inOffset, byte[] output, int outOffset, int count)
        {
            Transform(input, inOffset, output, outOffset, count, false);
        }

        /// <summary>Wipes the key stream and gives its slot back to the pool. Calling it again
        /// does nothing.</summary>
        public void Dispose()
        {
            slot.Dispose();
        }

        private void Transform(byte[] input, int inOffset, byte[] output, int outOffset, int count, bool encrypt)
        {
            Cipher.CheckRange(input, inOffset, count, "input", "inOffset");
            Cipher.CheckRange(output, outOffset, count, "output", "outOffset");
            Cipher.CheckOverlap(input, inOffset, output, outOffset, count);
            if (slot.IsClosed) throw new ObjectDisposedException("KeyStream");
            if (count == 0) return;
            bool added = false;
            try
            {
                slot.DangerousAddRef(ref added);
                int result;
                lock (gate)
                {
                    result = encrypt
                        ? NativeMethods.Veltrano_EncryptionS(ref input[inOffset], ref output[outOffset], count, slot.Slot)
                        : NativeMethods.Veltrano_DecryptionS(ref input[inOffset], ref output[outOffset], count, slot.Slot);
                }
                if (result != NativeMethods.VELTRANO_OK)
                    throw new InvalidOperationException("Veltrano: the slot's key stream is gone (result code " + result + ").");
            }
            finally
            {
                if (added) slot.DangerousRelease();
            }
        }
    }
}
