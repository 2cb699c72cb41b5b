// The whole test host.
#pragma once

#include "qvhost/Component.h"
#include "qvhost/Connection.h"
#include "qvhost/Library.h"
#include "qvhost/LogReader.h"
#include "qvhost/MemoryManager.h"
#include "qvhost/Slots.h"
#include "qvhost/Utf.h"
#include "qvhost/Variant.h"
