Attribute VB_Name = "Veltrano"
' Veltrano for VB6 and VBA: the eleven exports of the 32-bit Veltrano.dll
' (x86 folder of the zip). Put it beside the program or on the DLL search
' path. 64-bit Office (VBA7) needs the x64 DLL and PtrSafe declarations with
' LongPtr for the three queries.
'
' Paths are String, which VB passes in the system's ANSI code page: a path
' with characters outside that code page cannot be named.
' Buffers are passed ByRef as their first element, buf(0), of a Byte array
' that holds at least the length passed; the DLL checks no pointer. Long is
' the DLL's 32-bit int. The queries return a pointer to a static string that
' the DLL owns: copy it with VeltranoString, never free it.
Option Explicit

Public Declare Function Veltrano_GetVersion Lib "Veltrano.dll" () As Long
Public Declare Function Veltrano_GetDevelopmentVersion Lib "Veltrano.dll" () As Long
Public Declare Function Veltrano_GetCopyright Lib "Veltrano.dll" () As Long

' 0 built; -1 slot outside 0 to 99; -2 key setup failed.
Public Declare Function Veltrano_CreateKeyStream Lib "Veltrano.dll" (ByRef key As Byte, ByVal keyLength As Long, ByVal slot As Long) As Long
' 0 released (also when empty); -1 slot outside 0 to 99.
Public Declare Function Veltrano_ReleaseKeyStream Lib "Veltrano.dll" (ByVal slot As Long) As Long
' 0 done; -1 slot outside 0 to 99; -2 the slot holds no key stream.
Public Declare Function Veltrano_EncryptionS Lib "Veltrano.dll" (ByRef inputBytes As Byte, ByRef outputBytes As Byte, ByVal length As Long, ByVal slot As Long) As Long
Public Declare Function Veltrano_DecryptionS Lib "Veltrano.dll" (ByRef inputBytes As Byte, ByRef outputBytes As Byte, ByVal length As Long, ByVal slot As Long) As Long
' 0 done; -1 key setup failed.
Public Declare Function Veltrano_Encryption Lib "Veltrano.dll" (ByRef inputBytes As Byte, ByRef outputBytes As Byte, ByRef key As Byte, ByVal dataLength As Long, ByVal keyLength As Long) As Long
Public Declare Function Veltrano_Decryption Lib "Veltrano.dll" (ByRef inputBytes As Byte, ByRef outputBytes As Byte, ByRef key As Byte, ByVal dataLength As Long, ByVal keyLength As Long) As Long
' 0 done; -1 input not opened; -2 output not opened (or the same file as the
' input); -3 key setup failed; -4 read or write failed.
Public Declare Function Veltrano_FileEncryption Lib "Veltrano.dll" (ByVal inputPath As String, ByVal outputPath As String, ByRef key As Byte, ByVal keyLength As Long) As Long
Public Declare Function Veltrano_FileDecryption Lib "Veltrano.dll" (ByVal inputPath As String, ByVal outputPath As String, ByRef key As Byte, ByVal keyLength As Long) As Long

Private Declare Function lstrlenA Lib "kernel32" (ByVal text As Long) As Long
Private Declare Sub CopyMemory Lib "kernel32" Alias "RtlMoveMemory" (ByRef destination As Any, ByVal source As Long, ByVal length As Long)

' A copy of a string returned by one of the queries, for example
' VeltranoString(Veltrano_GetVersion()).
Public Function VeltranoString(ByVal pointer As Long) As String
    Dim length As Long
    Dim bytes() As Byte
    If pointer = 0 Then Exit Function
    length = lstrlenA(pointer)
    If length = 0 Then Exit Function
    ReDim bytes(0 To length - 1)
    CopyMemory bytes(0), pointer, length
    VeltranoString = StrConv(bytes, vbUnicode)
End Function
