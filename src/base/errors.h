// The errors that end a batch. Each carries the class name and the message
// text that the run prints: the message alone inside the run's error guard,
// both in the last-resort report outside it.
#pragma once

#include <exception>
#include <string>

namespace pixtrim {

class Exception : public std::exception {
 public:
  Exception(const char* class_name, std::string message);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }
  const char* ClassName() const { return class_name_; }
  // Address of the code that raised the error (for the last-resort report).
  const void* Address() const { return address_; }

 private:
  const char* class_name_;
  std::string message_;
  const void* address_;
};

// A console write failed; the message is the system's error text.
class EInOutError : public Exception {
 public:
  explicit EInOutError(std::string message) : Exception("EInOutError", std::move(message)) {}
};

// A command-line value that does not convert to a number.
class EConvertError : public Exception {
 public:
  explicit EConvertError(std::string message) : Exception("EConvertError", std::move(message)) {}
};

class EZeroDivide : public Exception {
 public:
  EZeroDivide() : Exception("EZeroDivide", "Floating point division by zero") {}
};

class EOverflow : public Exception {
 public:
  EOverflow() : Exception("EOverflow", "Floating point overflow") {}
};

class EInvalidOp : public Exception {
 public:
  EInvalidOp() : Exception("EInvalidOp", "Invalid floating point operation") {}
};

// The terminal's interrupt (SIGINT), raised where the run next looks for it.
class EControlC : public Exception {
 public:
  EControlC() : Exception("EControlC", "Control-C hit") {}
};

class EOutOfMemory : public Exception {
 public:
  EOutOfMemory() : Exception("EOutOfMemory", "Out of memory") {}
};

}  // namespace pixtrim
