#include "engine/error.h"

namespace sorbel {

std::string EngineError::display() const {
  switch (kind_) {
    case ErrorKind::Config: return "config: " + message_;
    case ErrorKind::Unsupported: return "unsupported: " + message_;
    case ErrorKind::Query: return "query: " + message_;
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Other: return message_;
  }
  return message_;
}

}  // namespace sorbel
