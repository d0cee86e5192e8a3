/*
 * The modules the descriptor code calls beside the link: key safes and data keys, and the
 * extent formats whose probes and headers describe the disks without a text descriptor.
 */
#pragma once

#include <cstddef>
#include <cstdio>

#include "aioMgr.h"
#include "keySafe.h"
#include "descriptor.h"
#include "link.h"
#include "linkInt.h"
#include "encryption.h"
#include "legacySparse.h"
#include "sparse.h"
#include "vpcFlat.h"
#include "vpcSparse.h"
