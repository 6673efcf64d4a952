// VeltranoStream: a Stream over another, in the manner of CryptoStream.
using System;
using System.IO;

namespace Veltrano
{
    /// <summary>What a <see cref="VeltranoStream"/> does.</summary>
    public enum VeltranoStreamMode
    {
        /// <summary>Bytes written to the stream are encrypted into the inner stream.</summary>
        Encrypt,

        /// <summary>Bytes read from the stream are decrypted from the inner stream.</summary>
        Decrypt,
    }

    /// <summary>Encrypts what is written to it, or decrypts what is read from it, over an
    /// inner stream; cut into any calls, the bytes are those of the one-shot calls.</summary>
    /// <remarks>
    /// <para>It holds a <see cref="KeyStream"/>, and so one of the process's 100 slots,
    /// until it is disposed. Ciphertext is as long as the plaintext: there is no final
    /// block to flush, and the inner stream holds every byte as soon as
    /// <see cref="Write"/> returns.</para>
    /// <para>Thread safety: as with other streams, an instance is not for use from several
    /// threads at once (<see cref="Stream.Synchronized"/> makes a wrapper that is).</para>
    /// </remarks>
    public sealed class VeltranoStream : Stream
    {
        private const int ChunkSize = 64 * 1024;
        private readonly VeltranoStreamMode mode;
        private readonly bool leaveOpen;
        private Stream inner;
        private KeyStream keyStream;
        private byte[] chunk;

        /// <summary>A stream over <paramref name="inner"/> that disposes it with itself.</summary>
        /// <param name="inner">The stream of ciphertext: written to in
        /// <see cref="VeltranoStreamMode.Encrypt"/> mode, read from in
        /// <see cref="VeltranoStreamMode.Decrypt"/> mode.</param>
        /// <param name="key">The key: one byte or more, of any values. It is not kept.</param>
        /// <param name="mode">Whether the stream encrypts what is written or decrypts what is read.</param>
        /// <exception cref="ArgumentNullException"><paramref name="inner"/> or <paramref name="key"/> is null.</exception>
        /// <exception cref="ArgumentException"><paramref name="key"/> is empty, or <paramref name="inner"/>
        /// cannot be written (Encrypt) or read (Decrypt).</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="mode"/> is no <see cref="VeltranoStreamMode"/>.</exception>
        /// <exception cref="InvalidOperationException">All 100 slots of the process are taken.</exception>
        /// <exception cref="OutOfMemoryException">Key setup ran out of memory.</exception>
        public VeltranoStream(Stream inner, byte[] key, VeltranoStreamMode mode)
            : this(inner, key, mode, false)
        {
        }

        /// <summary>A stream over <paramref name="inner"/>.</summary>
        /// <param name="inner">The stream of ciphertext: written to in
        /// <see cref="VeltranoStreamMode.Encrypt"/> mode, read from in
        /// <see cref="VeltranoStreamMode.Decrypt"/> mode.</param>
        /// <param name="key">The key: one byte or more, of any values. It is not kept.</param>
        /// <param name="mode">Whether the stream encrypts what is written or decrypts what is read.</param>
        /// <param name="leaveOpen">True to leave <paramref name="inner"/> open when this stream is
        /// disposed (it is flushed in Encrypt mode); false to dispose it too.</param>
        /// <exception cref="ArgumentNullException"><paramref name="inner"/> or <paramref name="key"/> is null.</exception>
        /// <exception cref="ArgumentException"><paramref name="key"/> is empty, or <paramref name="inner"/>
        /// cannot be written (Encrypt) or read (Decrypt).</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="mode"/> is no <see cref="VeltranoStreamMode"/>.</exception>
        /// <exception cref="InvalidOperationException">All 100 slots of the process are taken.</exception>
        /// <exception cref="OutOfMemoryException">Key setup ran out of memory.</exception>
        public VeltranoStream(Stream inner, byte[] key, VeltranoStreamMode mode, bool leaveOpen)
        {
            if (inner == null) throw new ArgumentNullException("inner");
            if (mode == VeltranoStreamMode.Encrypt)
            {
                if (!inner.CanWrite) throw new ArgumentException("The inner stream cannot be written.", "inner");
            }
            else if (mode == VeltranoStreamMode.Decrypt)
            {
                if (!inner.CanRead) throw new ArgumentException("The inner stream cannot be read.", "inner");
            }
            else
            {
                throw new ArgumentOutOfRangeException("mode");
            }
            keyStream = new KeyStream(key);
            this.inner = inner;
            this.mode = mode;
            this.leaveOpen = leaveOpen;
        }

        /// <summary>True in <see cref="VeltranoStreamMode.Decrypt"/> mode, until disposed.</summary>
        public override bool CanRead
        {
            get { return inner != null && mode == VeltranoStreamMode.Decrypt; }
        }

        /// <summary>True in <see cref="VeltranoStreamMode.Encrypt"/> mode, until disposed.</summary>
        public override bool CanWrite
        {
            get { return inner != null && mode == VeltranoStreamMode.Encrypt; }
        }

        /// <summary>False: the key stream only moves forward.</summary>
        public override bool CanSeek
        {
            get { return false; }
        }

        /// <summary>Not supported.</summary>
        /// <exception cref="NotSupportedException">Always.</exception>
        public override long Length
        {
            get { throw new NotSupportedException("A VeltranoStream has no length."); }
        }

        /// <summary>Not supported.</summary>
        /// <exception cref="NotSupportedException">Always.</exception>
        public override long Position
        {
            get { throw new NotSupportedException("A VeltranoStream cannot seek."); }
            set { throw new NotSupportedException("A VeltranoStream cannot seek."); }
        }

        /// <summary>Reads up to <paramref name="count"/> bytes from the inner stream and
        /// decrypts them into <paramref name="buffer"/>.</summary>
        /// <param name="buffer">The array the plaintext goes to.</param>
        /// <param name="offset">Where it goes.</param>
        /// <param name="count">How many bytes at most.</param>
        /// <returns>How many bytes were read: 0 at the end of the inner stream.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="buffer"/> is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="offset"/> or <paramref name="count"/> is negative.</exception>
        /// <exception cref="ArgumentException">The range runs past the end of <paramref name="buffer"/>.</exception>
        /// <exception cref="NotSupportedException">The stream is in Encrypt mode.</exception>
        /// <exception cref="ObjectDisposedException">The stream has been disposed.</exception>
        public override int Read(byte[] buffer, int offset, int count)
        {
            Cipher.CheckRange(buffer, offset, count, "buffer", "offset");
            CheckOpen();
            if (mode != VeltranoStreamMode.Decrypt) throw new NotSupportedException("This VeltranoStream encrypts: it can only be written.");
            int read = inner.Read(buffer, offset, count);
            keyStream.Decrypt(buffer, offset, read);
            return read;
        }

        /// <summary>Encrypts <paramref name="count"/> bytes of <paramref name="buffer"/> into the
        /// inner stream; <paramref name="buffer"/> is left as it was.</summary>
        /// <param name="buffer">The array that holds the plaintext.</param>
        /// <param name="offset">Where the plaintext starts.</param>
        /// <param name="count">How many bytes.</param>
        /// <exception cref="ArgumentNullException"><paramref name="buffer"/> is null.</exception>
        /// <exception cref="ArgumentOutOfRangeException"><paramref name="offset"/> or <paramref name="count"/> is negative.</exception>
        /// <exception cref="ArgumentException">The range runs past the end of <paramref name="buffer"/>.</exception>
        /// <exception cref="NotSupportedException">The stream is in Decrypt mode.</exception>
        /// <exception cref="ObjectDisposedException">The stream has been disposed.</exception>
        public override void Write(byte[] buffer, int offset, int count)
        {
            Cipher.CheckRange(buffer, offset, count, "buffer", "offset");
            CheckOpen();
            if (mode != VeltranoStreamMode.Encrypt) throw new NotSupportedException("This VeltranoStream decrypts: it can only be read.");
            // Sized by the largest write so far, up to ChunkSize: a small first
            // write must not cut every later one into pieces as small.
            int wanted = Math.Min(count, ChunkSize);
            if (count > 0 && (chunk == null || chunk.Length < wanted)) chunk = new byte[wanted];
            while (count > 0)
            {
                int piece = Math.Min(count, chunk.Length);
                keyStream.Encrypt(buffer, offset, chunk, 0, piece);
                inner.Write(chunk, 0, piece);
                offset += piece;
                count -= piece;
            }
        }

        /// <summary>Flushes the inner stream in Encrypt mode; nothing is held back here.</summary>
        /// <exception cref="ObjectDisposedException">The stream has been disposed.</exception>
        public override void Flush()
        {
            CheckOpen();
            if (mode == VeltranoStreamMode.Encrypt) inner.Flush();
        }

        /// <summary>Not supported.</summary>
        /// <param name="offset">Unused.</param>
        /// <param name="origin">Unused.</param>
        /// <returns>Never.</returns>
        /// <exception cref="NotSupportedException">Always.</exception>
        public override long Seek(long offset, SeekOrigin origin)
        {
            throw new NotSupportedException("A VeltranoStream cannot seek.");
        }

        /// <summary>Not supported.</summary>
        /// <param name="value">Unused.</param>
        /// <exception cref="NotSupportedException">Always.</exception>
        public override void SetLength(long value)
        {
            throw new NotSupportedException("A VeltranoStream has no length.");
        }

        /// <summary>Gives the key stream's slot back, and disposes the inner stream unless
        /// it was to be left open.</summary>
        /// <param name="disposing">True from <see cref="Stream.Dispose()"/>.</param>
        protected override void Dispose(bool disposing)
        {
            try
            {
                if (disposing && inner != null)
                {
                    Stream stream = inner;
                    inner = null;
                    try
                    {
                        if (!leaveOpen) stream.Dispose();
                        else if (mode == VeltranoStreamMode.Encrypt) stream.Flush();
                    }
                    finally
                    {
                        keyStream.Dispose();
                        chunk = null;
                    }
                }
            }
            finally
            {
                base.Dispose(disposing);
            }
        }

        private void CheckOpen()
        {
            if (inner == null) throw new ObjectDisposedException("VeltranoStream");
        }
    }
}
