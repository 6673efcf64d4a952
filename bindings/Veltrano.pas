{ Veltrano for Delphi and Free Pascal: the eleven exports of Veltrano.dll,
  and of libveltrano.so elsewhere, with their result codes.

  Put the DLL of the process's architecture (x86\ or x64\ of the zip)
  beside the program. The unit sets no mode of its own: it is written for
  Delphi, and tested with Free Pascal in its Delphi and ObjFPC modes.

  The calling convention is veltrano.h's: stdcall on Windows (where x64
  has one convention, so it is the same there) and the C one, cdecl,
  elsewhere; on 32-bit Linux the two differ in who pops the arguments.

  Buffers are untyped pointers to at least the number of bytes passed,
  for example @Buffer[0] of an array of Byte: the library checks no
  pointer. Input and output may be the same buffer, but must not overlap
  in part. Lengths and results are 32-bit LongInt. Paths are PAnsiChar,
  in the system's ANSI code page on Windows; the three queries return
  static strings that the library owns: copy them, never free them.
  Every function returns 0 on success and a small negative result code
  otherwise, and each numbers its own failures: the constants below, named
  as in veltrano.h, are grouped by the functions that return them. }
unit Veltrano;

interface

const
{$IFDEF MSWINDOWS}
  VeltranoLibrary = 'Veltrano.dll';
{$ELSE}
  VeltranoLibrary = 'veltrano';
{$ENDIF}

  { Slot numbers run from 0 to VELTRANO_SLOT_COUNT - 1. }
  VELTRANO_SLOT_COUNT = 100;

  { Every function: success. }
  VELTRANO_OK = 0;

  { Veltrano_CreateKeyStream, Veltrano_ReleaseKeyStream, Veltrano_EncryptionS,
    Veltrano_DecryptionS: the slot is outside 0 to 99. }
  VELTRANO_SLOT_OUT_OF_RANGE = -1;
  { Veltrano_CreateKeyStream: key setup failed, for a KeyLength of 0 or
    less or for want of memory; the slot is left as it was. }
  VELTRANO_SLOT_KEY_SETUP_FAILED = -2;
  { Veltrano_EncryptionS, Veltrano_DecryptionS: the slot holds no key
    stream; nothing is written. }
  VELTRANO_SLOT_EMPTY = -2;

  { Veltrano_Encryption, Veltrano_Decryption: key setup failed, for a
    KeyLength of 0 or less or for want of memory. }
  VELTRANO_KEY_SETUP_FAILED = -1;

  { Veltrano_FileEncryption, Veltrano_FileDecryption: }
  { the input cannot be opened for reading, or is a directory; }
  VELTRANO_FILE_INPUT_NOT_OPENED = -1;
  { the output cannot be opened for writing, or is the input; }
  VELTRANO_FILE_OUTPUT_NOT_OPENED = -2;
  { key setup failed (nothing written: an existing output is as it was); }
  VELTRANO_FILE_KEY_SETUP_FAILED = -3;
  { the same number: out of memory for the call's own buffers (nothing
    written, as above); }
  VELTRANO_FILE_NO_MEMORY = -3;
  { reading or writing failed: the output holds what was written before. }
  VELTRANO_FILE_IO_FAILED = -4;

{ "Veltrano-w Version 1.00". }
function Veltrano_GetVersion: PAnsiChar; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external VeltranoLibrary name 'Veltrano_GetVersion';
{ "Veltrano-w Ver1.00". }
function Veltrano_GetDevelopmentVersion: PAnsiChar; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external VeltranoLibrary name 'Veltrano_GetDevelopmentVersion';
{ The one-line copyright notice. }
function Veltrano_GetCopyright: PAnsiChar; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external VeltranoLibrary name 'Veltrano_GetCopyright';

{ Builds a key stream from KeyLength bytes at Key into the slot, replacing
  the one it held once the new one is built. }
function Veltrano_CreateKeyStream(Key: Pointer; KeyLength: LongInt;
  Slot: LongInt): LongInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external VeltranoLibrary name 'Veltrano_CreateKeyStream';
{ Wipes and frees the slot's key stream; 0 also for an empty slot. }
function Veltrano_ReleaseKeyStream(Slot: LongInt): LongInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external VeltranoLibrary name 'Veltrano_ReleaseKeyStream';
{ Length bytes from Input to Output through the slot's stream, which moves
  on by as many: a message may be cut into calls at any byte. A Length of
  0 or less does nothing and returns 0. }
function Veltrano_EncryptionS(Input: Pointer; Output: Pointer; Length: LongInt;
  Slot: LongInt): LongInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external VeltranoLibrary name 'Veltrano_EncryptionS';
function Veltrano_DecryptionS(Input: Pointer; Output: Pointer; Length: LongInt;
  Slot: LongInt): LongInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external VeltranoLibrary name 'Veltrano_DecryptionS';

{ One buffer under a key, in one call. }
function Veltrano_Encryption(Input: Pointer; Output: Pointer; Key: Pointer;
  DataLength: LongInt; KeyLength: LongInt): LongInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external VeltranoLibrary name 'Veltrano_Encryption';
function Veltrano_Decryption(Input: Pointer; Output: Pointer; Key: Pointer;
  DataLength: LongInt; KeyLength: LongInt): LongInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external VeltranoLibrary name 'Veltrano_Decryption';

{ The file at InputPath into a file at OutputPath (created when absent), of
  exactly the input's length: written in place from its start, never
  emptied first, and cut to that length at the end. A call killed part-way
  over a longer existing output leaves the new bytes followed by the old
  file's own to its old end, plaintext if the old file was: where that
  matters, write to a new name, or use the .NET binding's
  Cipher.EncryptFile or veltrano.exe, which replace an output only when it
  is complete. }
function Veltrano_FileEncryption(InputPath: PAnsiChar; OutputPath: PAnsiChar;
  Key: Pointer; KeyLength: LongInt): LongInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external VeltranoLibrary name 'Veltrano_FileEncryption';
function Veltrano_FileDecryption(InputPath: PAnsiChar; OutputPath: PAnsiChar;
  Key: Pointer; KeyLength: LongInt): LongInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF};
  external VeltranoLibrary name 'Veltrano_FileDecryption';

implementation

end.
