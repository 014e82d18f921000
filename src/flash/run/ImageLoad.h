// A firmware file read, checked and recognised by the shared run rules,
// ready for inspect and update.
#pragma once

#include "run/Request.h"
#include "output/Output.h"
#include "kpUpdateRules.h"

#include <memory>
#include <string>

namespace flash {

// The trust folder as a run read it.
struct TrustFolderRead {
  bool read = false;  // the trust settings were read (the file was, first)
  std::string path;   // the folder
  size_t keys = 0;    // usable keys found in its trusted-keys/
  size_t given = 0;   // and from --trusted-key
  bool policyRequires = false;
};

struct LoadedImage {
  int status = 0;  // kExitOk when the image below holds
  std::string text;
  std::string context;
  std::unique_ptr<unsigned char[]> bytes;  // kImageMaxSize bytes, descrambled
  uint32_t length = 0;
  std::string sha256;  // of the file as stored (before descrambling); set once it was read
  kpTrustOutcome trust;
  TrustFolderRead trustFolder;
  kpImagePlan plan;
};

// Reads the file, checks its digest and signature, and recognises it.
// Problems with the trust settings, and a signature that was not checked,
// are said on standard error as they are found.
LoadedImage LoadImage(const std::string& path, const FileChecks& checks, Output& output);

// "trust folder FOLDER: 2 trusted keys; its policy requires signatures".
std::string TrustFolderText(const TrustFolderRead& folder);

// The "image" event, and the address of the last byte the run programs
// (the padded end of the last block).
Json ImageEvent(const std::string& path, const LoadedImage& image);
uint64_t PaddedEnd(const kpImagePlan& plan);
uint64_t LastImageByte(const kpImagePlan& plan);

}  // namespace flash
