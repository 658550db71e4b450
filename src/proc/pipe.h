#pragma once
// Byte streams to and from a child, in the names this package and its users know: the base I/O
// layer's reader, writer and owned descriptor.

#include "base/io.h"

namespace brellox::proc {

using NativeHandle = io::NativeHandle;
using io::kNoHandle;
using Reader = io::Reader;
using Writer = io::Writer;
// One end of a pipe to a child (io::File).
using PipeEnd = io::File;
using io::Copy;
using io::ErrClosed;

}  // namespace brellox::proc
