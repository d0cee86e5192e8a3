/*
 * The host-name hash of the machine ID (djb2 over the name's bytes; "" gives 5381).
 */
#pragma once

#include "basicTypes.h"

uint32 MachineIDHostNameHash(const char *name);
