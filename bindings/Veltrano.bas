Attribute VB_Name = "Veltrano"
' Veltrano for VB6 and VBA: the eleven exports of Veltrano.dll. VB6 and
' 32-bit Office take the 32-bit DLL (x86 folder of the zip), 64-bit Office
' the 64-bit one (x64 folder); put it beside the program or the document, or
' on the DLL search path. VBA7 (Office 2010 and later, 32- and 64-bit)
' compiles the PtrSafe declarations, in which the queries' pointers are
' LongPtr, as wide as the process's; VB6 and older VBA the others, where
' they are Long.
'
' Paths are String, which VB passes in the system's ANSI code page: a path
' with characters outside that code page cannot be named.
' Buffers are passed ByRef as their first element, buf(0), of a Byte array
' that holds at least the length passed; the DLL checks no pointer. Long is
' the DLL's 32-bit int. The queries return a pointer to a static string that
' the DLL owns: copy it with VeltranoString, never free it.
Option Explicit

#If VBA7 Then

Public Declare PtrSafe Function Veltrano_GetVersion Lib "Veltrano.dll" () As LongPtr
Public Declare PtrSafe Function Veltrano_GetDevelopmentVersion Lib "Veltrano.dll" () As LongPtr
Public Declare PtrSafe Function Veltrano_GetCopyright Lib "Veltrano.dll" () As LongPtr

' 0 built; -1 slot outside 0 to 99; -2 key setup failed.
Public Declare PtrSafe Function Veltrano_CreateKeyStream Lib "Veltrano.dll" (ByRef key As Byte, ByVal keyLength As Long, ByVal slot As Long) As Long
' 0 released (also when empty); -1 slot outside 0 to 99.
Public Declare PtrSafe Function Veltrano_ReleaseKeyStream Lib "Veltrano.dll" (ByVal slot As Long) As Long
' 0 done; -1 slot outside 0 to 99; -2 the slot holds no key stream.
Public Declare PtrSafe Function Veltrano_EncryptionS Lib "Veltrano.dll" (ByRef inputBytes As Byte, ByRef outputBytes As Byte, ByVal length As Long, ByVal slot As Long) As Long
Public Declare PtrSafe Function Veltrano_DecryptionS Lib "Veltrano.dll" (ByRef inputBytes As Byte, ByRef outputBytes As Byte, ByVal length As Long, ByVal slot As Long) As Long
' 0 done; -1 key setup failed.
Public Declare PtrSafe Function Veltrano_Encryption Lib "Veltrano.dll" (ByRef inputBytes As Byte, ByRef outputBytes As Byte, ByRef key As Byte, ByVal dataLength As Long, ByVal keyLength As Long) As Long
Public Declare PtrSafe Function Veltrano_Decryption Lib "Veltrano.dll" (ByRef inputBytes As Byte, ByRef outputBytes As Byte, ByRef key As Byte, ByVal dataLength As Long, ByVal keyLength As Long) As Long
' 0 done; -1 input not opened; -2 output not opened (or the same file as the
' input); -3 key setup failed; -4 read or write failed.
Public Declare PtrSafe Function Veltrano_FileEncryption Lib "Veltrano.dll" (ByVal inputPath As String, ByVal outputPath As String, ByRef key As Byte, ByVal keyLength As Long) As Long
Public Declare PtrSafe Function Veltrano_FileDecryption Lib "Veltrano.dll" (ByVal inputPath As String, ByVal outputPath As String, ByRef key As Byte, ByVal keyLength As Long) As Long

Private Declare PtrSafe Function lstrlenA Lib "kernel32" (ByVal text As LongPtr) As Long
Private Declare PtrSafe Sub CopyMemory Lib "kernel32" Alias "RtlMoveMemory" (ByRef destination As Any, ByVal source As LongPtr, ByVal length As LongPtr)

#Else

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

#End If

' A copy of a string returned by one of the queries, for example
' VeltranoString(Veltrano_GetVersion()).
#If VBA7 Then
Public Function VeltranoString(ByVal pointer As LongPtr) As String
#Else
Public Function VeltranoString(ByVal pointer As Long) As String
#End If
    Dim length As Long
    Dim bytes() As Byte
    If pointer = 0 Then Exit Function
    length = lstrlenA(pointer)
    If length = 0 Then Exit Function
    ReDim bytes(0 To length - 1)
    CopyMemory bytes(0), pointer, length
    VeltranoString = StrConv(bytes, vbUnicode)
End Function
