' Veltrano for VB.NET: the eleven exports of Veltrano.dll. Put the DLL of
' the process's architecture (x86 or x64 from the zip) beside the program.
'
' Paths are passed in the system's ANSI code page, as the DLL's file calls
' take narrow strings; a path with characters outside that code page is
' refused (ThrowOnUnmappableChar) rather than mapped to another path.
' Buffers are Byte() of at least the length passed: the DLL checks no
' pointer. The queries return IntPtr to static strings the DLL owns; read
' them with Marshal.PtrToStringAnsi and never free them.
Imports System
Imports System.Runtime.InteropServices

Namespace Veltrano
    Public NotInheritable Class NativeMethods
        Private Sub New()
        End Sub

        <DllImport("Veltrano", CallingConvention:=CallingConvention.StdCall, CharSet:=CharSet.Ansi, ExactSpelling:=True)>
        Public Shared Function Veltrano_GetVersion() As IntPtr
        End Function

        <DllImport("Veltrano", CallingConvention:=CallingConvention.StdCall, CharSet:=CharSet.Ansi, ExactSpelling:=True)>
        Public Shared Function Veltrano_GetDevelopmentVersion() As IntPtr
        End Function

        <DllImport("Veltrano", CallingConvention:=CallingConvention.StdCall, CharSet:=CharSet.Ansi, ExactSpelling:=True)>
        Public Shared Function Veltrano_GetCopyright() As IntPtr
        End Function

        ' 0 built; -1 slot outside 0 to 99; -2 key setup failed.
        <DllImport("Veltrano", CallingConvention:=CallingConvention.StdCall, CharSet:=CharSet.Ansi, ExactSpelling:=True)>
        Public Shared Function Veltrano_CreateKeyStream(<[In]> key As Byte(), keyLength As Integer, slot As Integer) As Integer
        End Function

        ' 0 released (also when empty); -1 slot outside 0 to 99.
        <DllImport("Veltrano", CallingConvention:=CallingConvention.StdCall, CharSet:=CharSet.Ansi, ExactSpelling:=True)>
        Public Shared Function Veltrano_ReleaseKeyStream(slot As Integer) As Integer
        End Function

        ' 0 done; -1 slot outside 0 to 99; -2 the slot holds no key stream.
        <DllImport("Veltrano", CallingConvention:=CallingConvention.StdCall, CharSet:=CharSet.Ansi, ExactSpelling:=True)>
        Public Shared Function Veltrano_EncryptionS(<[In]> input As Byte(), <Out> output As Byte(), length As Integer, slot As Integer) As Integer
        End Function

        <DllImport("Veltrano", CallingConvention:=CallingConvention.StdCall, CharSet:=CharSet.Ansi, ExactSpelling:=True)>
        Public Shared Function Veltrano_DecryptionS(<[In]> input As Byte(), <Out> output As Byte(), length As Integer, slot As Integer) As Integer
        End Function

        ' 0 done; -1 key setup failed.
        <DllImport("Veltrano", CallingConvention:=CallingConvention.StdCall, CharSet:=CharSet.Ansi, ExactSpelling:=True)>
        Public Shared Function Veltrano_Encryption(<[In]> input As Byte(), <Out> output As Byte(), <[In]> key As Byte(), dataLength As Integer, keyLength As Integer) As Integer
        End Function

        <DllImport("Veltrano", CallingConvention:=CallingConvention.StdCall, CharSet:=CharSet.Ansi, ExactSpelling:=True)>
        Public Shared Function Veltrano_Decryption(<[In]> input As Byte(), <Out> output As Byte(), <[In]> key As Byte(), dataLength As Integer, keyLength As Integer) As Integer
        End Function

        ' 0 done; -1 input not opened; -2 output not opened (or the same file
        ' as the input); -3 key setup failed; -4 read or write failed.
        <DllImport("Veltrano", CallingConvention:=CallingConvention.StdCall, CharSet:=CharSet.Ansi, ExactSpelling:=True,
                   BestFitMapping:=False, ThrowOnUnmappableChar:=True)>
        Public Shared Function Veltrano_FileEncryption(inputPath As String, outputPath As String, <[In]> key As Byte(), keyLength As Integer) As Integer
        End Function

        <DllImport("Veltrano", CallingConvention:=CallingConvention.StdCall, CharSet:=CharSet.Ansi, ExactSpelling:=True,
                   BestFitMapping:=False, ThrowOnUnmappableChar:=True)>
        Public Shared Function Veltrano_FileDecryption(inputPath As String, outputPath As String, <[In]> key As Byte(), keyLength As Integer) As Integer
        End Function
    End Class
End Namespace
