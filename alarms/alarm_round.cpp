#include "kr40/kr40.h"

// Placeholder until the alarm schemes land.
void KR40::RunCheckThreshold() {}
