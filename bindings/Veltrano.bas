Attribute VB_Name = "Veltrano"
' Veltrano for VB6 and VBA: the eleven exports of Veltrano.dll. VB6 and
' 32-bit Office take the 32-bit DLL (x86 folder of the zip), 64-bit Office
' the 64-bit one (x64 folder). Declare ... Lib "Veltrano.dll" finds the DLL
' where Windows looks for one: the host program's folder (VB6's own program,
' or Office's), the system folders, the current folder and PATH, never the
' document's folder. For VBA, name it by its full path in each Lib, ChDrive
' and ChDir to its folder before the first call, or load it first with
' LoadLibrary of its full path, after which every Declare finds it loaded.
' VBA7 (Office 2010 and later, 32- and 64-bit) compiles the PtrSafe
' declarations, in which the queries' pointers are LongPtr, as wide as the
' process's; VB6 and older VBA the others, where they are Long.
'
' Paths are String, which VB passes in the system's ANSI code page: a path
' with characters outside that code page cannot be named.
' Buffers are passed ByRef as their first element, buf(0), of a Byte array
' that holds at least the length passed; the DLL checks no pointer. Long is
' the DLL's 32-bit int. The queries return a pointer to a static string that
' the DLL owns: copy it with VeltranoString, never free it.
Option Explicit

' The result codes, named as in veltrano.h and grouped by the functions that
' return them: each function numbers its own failures, so names of one
' number are equal. Every function: success.
Public Const VELTRANO_OK As Long = 0
' Veltrano_CreateKeyStream, Veltrano_ReleaseKeyStream, Veltrano_EncryptionS,
' Veltrano_DecryptionS: the slot is outside 0 to 99.
Public Const VELTRANO_SLOT_OUT_OF_RANGE As Long = -1
' Veltrano_CreateKeyStream: key setup failed (an empty key, or no memory).
Public Const VELTRANO_SLOT_KEY_SETUP_FAILED As Long = -2
' Veltrano_EncryptionS, Veltrano_DecryptionS: the slot holds no key stream.
Public Const VELTRANO_SLOT_EMPTY As Long = -2
' Veltrano_Encryption, Veltrano_Decryption: key setup failed.
Public Const VELTRANO_KEY_SETUP_FAILED As Long = -1
' Veltrano_FileEncryption, Veltrano_FileDecryption: the input cannot be read,
' the output cannot be written (or is the input), key setup failed or no
' memory (nothing written: an existing output is as it was), reading or
' writing failed (the output holds what was written before).
Public Const VELTRANO_FILE_INPUT_NOT_OPENED As Long = -1
Public Const VELTRANO_FILE_OUTPUT_NOT_OPENED As Long = -2
Public Const VELTRANO_FILE_KEY_SETUP_FAILED As Long = -3
Public Const VELTRANO_FILE_NO_MEMORY As Long = -3
Public Const VELTRANO_FILE_IO_FAILED As Long = -4

#If VBA7 Then

Public Declare PtrSafe Function Veltrano_GetVersion Lib "Veltrano.dll" () As LongPtr
Public Declare PtrSafe Function Veltrano_GetDevelopmentVersion Lib "Veltrano.dll" () As LongPtr
Public Declare PtrSafe Function Veltrano_GetCopyright Lib "Veltrano.dll" () As LongPtr

' VELTRANO_OK, VELTRANO_SLOT_OUT_OF_RANGE, VELTRANO_SLOT_KEY_SETUP_FAILED.
Public Declare PtrSafe Function Veltrano_CreateKeyStream Lib "Veltrano.dll" (ByRef key As Byte, ByVal keyLength As Long, ByVal slot As Long) As Long
' VELTRANO_OK (also for an empty slot), VELTRANO_SLOT_OUT_OF_RANGE.
Public Declare PtrSafe Function Veltrano_ReleaseKeyStream Lib "Veltrano.dll" (ByVal slot As Long) As Long
' VELTRANO_OK, VELTRANO_SLOT_OUT_OF_RANGE, VELTRANO_SLOT_EMPTY.
Public Declare PtrSafe Function Veltrano_EncryptionS Lib "Veltrano.dll" (ByRef inputBytes As Byte, ByRef outputBytes As Byte, ByVal length As Long, ByVal slot As Long) As Long
Public Declare PtrSafe Function Veltrano_DecryptionS Lib "Veltrano.dll" (ByRef inputBytes As Byte, ByRef outputBytes As Byte, ByVal length As Long, ByVal slot As Long) As Long
' VELTRANO_OK, VELTRANO_KEY_SETUP_FAILED.
Public Declare PtrSafe Function Veltrano_Encryption Lib "Veltrano.dll" (ByRef inputBytes As Byte, ByRef outputBytes As Byte, ByRef key As Byte, ByVal dataLength As Long, ByVal keyLength As Long) As Long
Public Declare PtrSafe Function Veltrano_Decryption Lib "Veltrano.dll" (ByRef inputBytes As Byte, ByRef outputBytes As Byte, ByRef key As Byte, ByVal dataLength As Long, ByVal keyLength As Long) As Long
' VELTRANO_OK and the VELTRANO_FILE_ codes above. The output is written in
' place from its start, never emptied first, and cut to the input's length
' at the end: a call killed part-way over a longer existing output leaves the
' new bytes followed by the old file's own to its old end, plaintext if the
' old file was. Where that matters, write to a new name, or use the .NET
' binding's Cipher.EncryptFile or veltrano.exe, which replace an output only
' when it is complete.
Public Declare PtrSafe Function Veltrano_FileEncryption Lib "Veltrano.dll" (ByVal inputPath As String, ByVal outputPath As String, ByRef key As Byte, ByVal keyLength As Long) As Long
Public Declare PtrSafe Function Veltrano_FileDecryption Lib "Veltrano.dll" (ByVal inputPath As String, ByVal outputPath As String, ByRef key As Byte, ByVal keyLength As Long) As Long

Private Declare PtrSafe Function lstrlenA Lib "kernel32" (ByVal text As LongPtr) As Long
Private Declare PtrSafe Sub CopyMemory Lib "kernel32" Alias "RtlMoveMemory" (ByRef destination As Any, ByVal source As LongPtr, ByVal length As LongPtr)

#Else

Public Declare Function Veltrano_GetVersion Lib "Veltrano.dll" () As Long
Public Declare Function Veltrano_GetDevelopmentVersion Lib "Veltrano.dll" () As Long
Public Declare Function Veltrano_GetCopyright Lib "Veltrano.dll" () As Long

' VELTRANO_OK, VELTRANO_SLOT_OUT_OF_RANGE, VELTRANO_SLOT_KEY_SETUP_FAILED.
Public Declare Function Veltrano_CreateKeyStream Lib "Veltrano.dll" (ByRef key As Byte, ByVal keyLength As Long, ByVal slot As Long) As Long
' VELTRANO_OK (also for an empty slot), VELTRANO_SLOT_OUT_OF_RANGE.
Public Declare Function Veltrano_ReleaseKeyStream Lib "Veltrano.dll" (ByVal slot As Long) As Long
' VELTRANO_OK, VELTRANO_SLOT_OUT_OF_RANGE, VELTRANO_SLOT_EMPTY.
Public Declare Function Veltrano_EncryptionS Lib "Veltrano.dll" (ByRef inputBytes As Byte, ByRef outputBytes As Byte, ByVal length As Long, ByVal slot As Long) As Long
Public Declare Function Veltrano_DecryptionS Lib "Veltrano.dll" (ByRef inputBytes As Byte, ByRef outputBytes As Byte, ByVal length As Long, ByVal slot As Long) As Long
' VELTRANO_OK, VELTRANO_KEY_SETUP_FAILED.
Public Declare Function Veltrano_Encryption Lib "Veltrano.dll" (ByRef inputBytes As Byte, ByRef outputBytes As Byte, ByRef key As Byte, ByVal dataLength As Long, ByVal keyLength As Long) As Long
Public Declare Function Veltrano_Decryption Lib "Veltrano.dll" (ByRef inputBytes As Byte, ByRef outputBytes As Byte, ByRef key As Byte, ByVal dataLength As Long, ByVal keyLength As Long) As Long
' VELTRANO_OK and the VELTRANO_FILE_ codes above.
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
