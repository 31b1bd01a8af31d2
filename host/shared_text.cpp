#include "host/shared_text.h"

TextPool& kept_texts() {
  // Never destroyed: a device destroyed at the process's exit may still hold handles.
  static TextPool& pool = *new TextPool;
  return pool;
}
