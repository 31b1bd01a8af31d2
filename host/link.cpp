#include "host/link.h"

const char* to_string(LinkError error) {
  switch (error) {
    case LinkError::none:
      return "ok";
    case LinkError::timeout:
      return "time-out";
    case LinkError::crc:
      return "CRC error";
    case LinkError::exception:
      return "exception reply";
    case LinkError::wrong_slave:
      return "answer from another slave";
    case LinkError::bad_answer:
      return "answer does not fit the request";
    case LinkError::io:
      return "port or connection failed";
  }
  return "unknown";
}
