/* Information records: CK_VERSION, CK_INFO, CK_SLOT_INFO, CK_TOKEN_INFO,
 * CK_SESSION_INFO and CK_DATE (CK_MECHANISM_INFO is in mechanism_info.i).
 *
 * The wrapped types are the structures of pkcs11_defs.h. The declarations
 * below only tell SWIG which members Python sees: a field left out here has
 * no getter (its text method reads it), and the members are written with
 * plain C types so that the type registry knows them as `unsigned char *`
 * and `unsigned long`, not under PKCS#11 typedef names. The compiler checks
 * every declared member against the real structure.
 *
 * The records are read-only from Python: only the provider writes into them.
 * A new record is zero-filled (SWIG's `new X()` value-initialises it). */

%{
#include <algorithm>
#include <cstdio>
#include <string>

#include "pkcs11_defs.h"

/* Fixed-field text: every byte of the field, padding and NULs included;
 * the string out typemap decodes it as UTF-8, dropping malformed bytes. */
template <size_t N>
static std::string FixedFieldText(const unsigned char (&field)[N]) {
    return std::string(reinterpret_cast<const char *>(field), N);
}

/* Date text: the field's characters up to its end or its first NUL. */
template <size_t N>
static std::string DateFieldText(const unsigned char (&field)[N]) {
    const unsigned char *end = std::find(field, field + N, 0);
    return std::string(reinterpret_cast<const char *>(field), end - field);
}

/* Version text: "%d.%d" (CK_INFO) or "%d.%02d" (slot and token); 255.255 is
 * the longest, so ten bytes always hold it. */
static std::string VersionText(const CK_VERSION &version, const char *format) {
    char text[10];
    snprintf(text, sizeof text, format, version.major, version.minor);
    return text;
}
static const char *const kVersionUnpadded = "%d.%d";
static const char *const kVersionPadded = "%d.%02d";
%}

/* A member that is itself a structure or an array is read as a view into
 * the record (lifetimes.h), not a copy: it keeps the record alive and is
 * refused once the record is deleted. */
%typemap(out, noblock=1) CK_VERSION *cryptokiVersion, CK_VERSION *libraryVersion, CK_VERSION *hardwareVersion,
                         CK_VERSION *firmwareVersion {
  $result = lowlevel::new_view($1, $descriptor(CK_VERSION *), swig_obj[0], arg1, lowlevel::kMember, sizeof(CK_VERSION));
}
%typemap(out, noblock=1) unsigned char manufacturerID[32], unsigned char libraryDescription[32] {
  $result = lowlevel::new_view($1, $descriptor(unsigned char *), swig_obj[0], arg1, lowlevel::kMember, 32);
}

%immutable;

typedef struct CK_VERSION {
  unsigned char major;
  unsigned char minor;
} CK_VERSION;

typedef struct CK_INFO {
  CK_VERSION cryptokiVersion;
  unsigned char manufacturerID[32];
  unsigned long flags;
  unsigned char libraryDescription[32];
  CK_VERSION libraryVersion;
} CK_INFO;

%extend CK_INFO {
  std::string GetManufacturerID() { return FixedFieldText($self->manufacturerID); }
  std::string GetLibraryDescription() { return FixedFieldText($self->libraryDescription); }
  std::string GetLibraryVersion() { return VersionText($self->libraryVersion, kVersionUnpadded); }
}

/* slotDescription and manufacturerID: text methods only. */
typedef struct CK_SLOT_INFO {
  unsigned long flags;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
} CK_SLOT_INFO;

%extend CK_SLOT_INFO {
  std::string GetSlotDescription() { return FixedFieldText($self->slotDescription); }
  std::string GetManufacturerID() { return FixedFieldText($self->manufacturerID); }
  std::string GetHardwareVersion() { return VersionText($self->hardwareVersion, kVersionPadded); }
  std::string GetFirmwareVersion() { return VersionText($self->firmwareVersion, kVersionPadded); }
}

/* label, manufacturerID, model, serialNumber and utcTime: text methods only;
 * hardwareVersion has no text method. */
typedef struct CK_TOKEN_INFO {
  unsigned long flags;
  unsigned long ulMaxSessionCount;
  unsigned long ulSessionCount;
  unsigned long ulMaxRwSessionCount;
  unsigned long ulRwSessionCount;
  unsigned long ulMaxPinLen;
  unsigned long ulMinPinLen;
  unsigned long ulTotalPublicMemory;
  unsigned long ulFreePublicMemory;
  unsigned long ulTotalPrivateMemory;
  unsigned long ulFreePrivateMemory;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
} CK_TOKEN_INFO;

%extend CK_TOKEN_INFO {
  std::string GetLabel() { return FixedFieldText($self->label); }
  std::string GetManufacturerID() { return FixedFieldText($self->manufacturerID); }
  std::string GetModel() { return FixedFieldText($self->model); }
  std::string GetSerialNumber() { return FixedFieldText($self->serialNumber); }
  std::string GetFirmwareVersion() { return VersionText($self->firmwareVersion, kVersionPadded); }
  std::string GetUtcTime() { return FixedFieldText($self->utcTime); }
}

typedef struct CK_SESSION_INFO {
  unsigned long slotID;
  unsigned long state;
  unsigned long flags;
  unsigned long ulDeviceError;
} CK_SESSION_INFO;

/* No member is visible; no method of the module fills a date. */
typedef struct CK_DATE {
} CK_DATE;

%extend CK_DATE {
  std::string GetYear() { return DateFieldText($self->year); }
  std::string GetMonth() { return DateFieldText($self->month); }
  std::string GetDay() { return DateFieldText($self->day); }
}

%mutable;
