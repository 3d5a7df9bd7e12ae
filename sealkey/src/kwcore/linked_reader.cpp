/*
 * Fills one driver table with the linked reader functions and builds reader contexts that point to
 * it.
 */
#include "kwcore/linked_reader.h"

namespace kwcore {
namespace {

PellDriverTable MakeTable() {
  // Value initialization leaves every entry that is not assigned below null.
  PellDriverTable t{};
  t.LogSwitch = &::LogSwitch;
  t.GetReaderList = &::GetReaderList;
  t.ConnectDev = &::ConnectDev;
  t.DisconnectDev = &::DisconnectDev;
  t.PsamReset = &::PsamReset;
  t.PsamFileRead = &::PsamFileRead;
  t.PsamGenerateToken1 = &::PsamGenerateToken1;
  t.PsamGenerateSK = &::PsamGenerateSK;
  t.PsamGetSKIndex = &::PsamGetSKIndex;
  t.PsamCipher = &::PsamCipher;
  t.CardReadAuth = &::CardReadAuth;
  t.CardWriteAuth = &::CardWriteAuth;
  t.CardFileRead = &::CardFileRead;
  t.CardFileReadEx = &::CardFileReadEx;
  t.CardFileWriteEx = &::CardFileWriteEx;
  return t;
}

}  // namespace

const PellDriverTable* LinkedReaderTable() {
  // Built once, on the first call; the pointer stays valid until the program ends, so contexts may
  // keep it.
  static const PellDriverTable table = MakeTable();
  return &table;
}

ReaderContext LinkedContext(HttpPoster* http) {
  ReaderContext ctx;
  ctx.pell = LinkedReaderTable();
  ctx.http = http;
  return ctx;
}

}  // namespace kwcore
