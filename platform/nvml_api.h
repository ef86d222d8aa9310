// The four management-library calls of the device report, declared from
// their published signatures.
#pragma once
