{ bindings/Veltrano.pas against the native library, under Free Pascal:
  every shared vector one-shot, through a slot cut at random points, and
  now and then through the file calls; each named result code as the
  library returns it; the version strings.

    PascalTest VECTORS_FILE WORK_DIR

  Built in Delphi mode and in ObjFPC mode (fpc -Mdelphi, -Mobjfpc); it
  uses only what both have in common. }
program PascalTest;

uses
  SysUtils, Veltrano;

type
  TBytes = array of Byte;

var
  Failures: LongInt = 0;
  Checks: LongInt = 0;

procedure Check(Ok: Boolean; const What: AnsiString);
begin
  Inc(Checks);
  if Ok then Exit;
  WriteLn('check failed: ', What);
  Inc(Failures);
end;

function FromHex(const Hex: AnsiString): TBytes;
var
  I: LongInt;
begin
  Result := nil;
  SetLength(Result, Length(Hex) div 2);
  for I := 0 to High(Result) do
    Result[I] := StrToInt('$' + Copy(Hex, 2 * I + 1, 2));
end;

function Same(const A, B: TBytes): Boolean;
var
  I: LongInt;
begin
  Result := Length(A) = Length(B);
  if not Result then Exit;
  for I := 0 to High(A) do
    if A[I] <> B[I] then
    begin
      Result := False;
      Exit;
    end;
end;

{ The value of Name=... in a vector line. }
function Field(const Line, Name: AnsiString): AnsiString;
var
  At, Stop: LongInt;
begin
  At := Pos(Name + '=', Line);
  if At = 0 then
  begin
    Result := '';
    Exit;
  end;
  Result := Copy(Line, At + Length(Name) + 1, Length(Line));
  Stop := Pos(' ', Result);
  if Stop > 0 then Result := Copy(Result, 1, Stop - 1);
end;

{ An address for a buffer; an empty array has no first element. }
function At(const Buffer: TBytes; Offset: LongInt): Pointer;
begin
  if Offset < Length(Buffer) then Result := @Buffer[Offset] else Result := nil;
end;

procedure WriteBytes(const Path: AnsiString; const Data: TBytes);
var
  F: File;
begin
  AssignFile(F, Path);
  Rewrite(F, 1);
  if Length(Data) > 0 then BlockWrite(F, Data[0], Length(Data));
  CloseFile(F);
end;

function ReadBytes(const Path: AnsiString): TBytes;
var
  F: File;
begin
  AssignFile(F, Path);
  Reset(F, 1);
  Result := nil;
  SetLength(Result, FileSize(F));
  if Length(Result) > 0 then BlockRead(F, Result[0], Length(Result));
  CloseFile(F);
end;

{ Through slot 7 in pieces of random lengths, 0 included. }
function Streamed(Encrypt: Boolean; const Key, Input: TBytes): TBytes;
var
  Done, Piece, Rc: LongInt;
begin
  Result := nil;
  SetLength(Result, Length(Input));
  Check(Veltrano_CreateKeyStream(At(Key, 0), Length(Key), 7) = VELTRANO_OK, 'slot created');
  Done := 0;
  while Done < Length(Input) do
  begin
    Piece := Random(12);
    if Piece > Length(Input) - Done then Piece := Length(Input) - Done;
    if Encrypt then
      Rc := Veltrano_EncryptionS(At(Input, Done), At(Result, Done), Piece, 7)
    else
      Rc := Veltrano_DecryptionS(At(Input, Done), At(Result, Done), Piece, 7);
    Check(Rc = VELTRANO_OK, 'slot call');
    Inc(Done, Piece);
  end;
  Check(Veltrano_ReleaseKeyStream(7) = VELTRANO_OK, 'slot released');
end;

procedure Vectors(const Path, Work: AnsiString);
var
  Lines: Text;
  Line, Name, PlainPath, CipherPath: AnsiString;
  Encrypt: Boolean;
  Key, Input, Expected, Output: TBytes;
  N, Rc: LongInt;
begin
  PlainPath := Work + '/plain.bin';
  CipherPath := Work + '/cipher.bin';
  AssignFile(Lines, Path);
  Reset(Lines);
  N := 0;
  while not Eof(Lines) do
  begin
    ReadLn(Lines, Line);
    if (Length(Line) = 0) or (Line[1] = '#') then Continue;
    Name := 'vector ' + IntToStr(N);
    Encrypt := Field(Line, 'direction') = 'encrypt';
    Key := FromHex(Field(Line, 'key'));
    Input := FromHex(Field(Line, 'input'));
    Expected := FromHex(Field(Line, 'output'));

    SetLength(Output, Length(Input));
    if Encrypt then
      Rc := Veltrano_Encryption(At(Input, 0), At(Output, 0), At(Key, 0), Length(Input), Length(Key))
    else
      Rc := Veltrano_Decryption(At(Input, 0), At(Output, 0), At(Key, 0), Length(Input), Length(Key));
    Check((Rc = VELTRANO_OK) and Same(Output, Expected), Name + ': one-shot');

    Check(Same(Streamed(Encrypt, Key, Input), Expected), Name + ': slot cut at random points');

    if N mod 8 = 0 then
    begin
      WriteBytes(PlainPath, Input);
      if Encrypt then
        Rc := Veltrano_FileEncryption(PAnsiChar(PlainPath), PAnsiChar(CipherPath), At(Key, 0), Length(Key))
      else
        Rc := Veltrano_FileDecryption(PAnsiChar(PlainPath), PAnsiChar(CipherPath), At(Key, 0), Length(Key));
      Check((Rc = VELTRANO_OK) and Same(ReadBytes(CipherPath), Expected), Name + ': file call');
    end;
    Inc(N);
  end;
  CloseFile(Lines);
  Check(N > 100, 'vectors read: ' + IntToStr(N));
end;

{ Every named code, as the library returns it. }
procedure ResultCodes(const Work: AnsiString);
var
  Key, Data, Output: TBytes;
  Plain, Missing, Output2: AnsiString;
begin
  Key := FromHex('010203');
  Data := FromHex('04050607');
  SetLength(Output, Length(Data));
  Plain := Work + '/codes.bin';
  Missing := Work + '/none';
  Output2 := Work + '/codes.out';
  WriteBytes(Plain, Data);

  Check(Veltrano_CreateKeyStream(@Key[0], Length(Key), VELTRANO_SLOT_COUNT) = VELTRANO_SLOT_OUT_OF_RANGE,
        'CreateKeyStream, slot 100');
  Check(Veltrano_ReleaseKeyStream(-1) = VELTRANO_SLOT_OUT_OF_RANGE, 'ReleaseKeyStream, slot -1');
  Check(Veltrano_EncryptionS(@Data[0], @Output[0], 4, VELTRANO_SLOT_COUNT) = VELTRANO_SLOT_OUT_OF_RANGE,
        'EncryptionS, slot 100');
  Check(Veltrano_CreateKeyStream(@Key[0], 0, 3) = VELTRANO_SLOT_KEY_SETUP_FAILED, 'CreateKeyStream, empty key');
  Check(Veltrano_ReleaseKeyStream(3) = VELTRANO_OK, 'ReleaseKeyStream, empty slot');
  Check(Veltrano_DecryptionS(@Data[0], @Output[0], 4, 3) = VELTRANO_SLOT_EMPTY, 'DecryptionS, empty slot');
  Check(Veltrano_Encryption(@Data[0], @Output[0], @Key[0], 4, 0) = VELTRANO_KEY_SETUP_FAILED,
        'Encryption, empty key');
  Check(Veltrano_FileEncryption(PAnsiChar(Missing), PAnsiChar(Output2), @Key[0], 3) = VELTRANO_FILE_INPUT_NOT_OPENED,
        'FileEncryption, missing input');
  Check(Veltrano_FileDecryption(PAnsiChar(Plain), PAnsiChar(Missing + '/x'), @Key[0], 3) = VELTRANO_FILE_OUTPUT_NOT_OPENED,
        'FileDecryption, output in a missing folder');
  Check(Veltrano_FileEncryption(PAnsiChar(Plain), PAnsiChar(Output2), @Key[0], 0) = VELTRANO_FILE_KEY_SETUP_FAILED,
        'FileEncryption, empty key');
  { A device that takes no byte: written in place, and the write fails. }
  if FileExists('/dev/full') then
    Check(Veltrano_FileEncryption(PAnsiChar(Plain), '/dev/full', @Key[0], 3) = VELTRANO_FILE_IO_FAILED,
          'FileEncryption, output /dev/full');
end;

begin
  if ParamCount <> 3 then
  begin
    WriteLn('usage: PascalTest VECTORS_FILE WORK_DIR VERSION');
    Halt(2);
  end;
  RandSeed := 20261224;
  ForceDirectories(ParamStr(2));
  { VERSION is the project's, such as 1.00. }
  Check(AnsiString(Veltrano_GetVersion) = 'Veltrano-w Version ' + ParamStr(3), 'version');
  Check(AnsiString(Veltrano_GetDevelopmentVersion) = 'Veltrano-w Ver' + ParamStr(3), 'development version');
  Check(Pos('Copyright (C) ', AnsiString(Veltrano_GetCopyright)) = 1, 'copyright');
  Vectors(ParamStr(1), ParamStr(2));
  ResultCodes(ParamStr(2));
  if Failures = 0 then WriteLn('all ', Checks, ' checks passed')
  else WriteLn(Failures, ' of ', Checks, ' checks failed');
  if Failures > 0 then Halt(1);
end.
