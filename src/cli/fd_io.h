#pragma once

#include "base/io.h"

namespace korvel::cli {

// Standard input as a Reader: end of input is kEndOfStream.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd);
  IoResult Read(Bytes buf) override;

 private:
  int fd_;
};

// Standard output as a Writer that writes everything it is given.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd);
  IoResult Write(ConstBytes buf) override;

 private:
  int fd_;
};

}  // namespace korvel::cli
