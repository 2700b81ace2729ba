/* The attribute kinds, numbered as helpers.py numbers them when it hands
 * the kinds table over (helpers_init). */
#ifndef PKCS11_LOWLEVEL_KIND_CODES_H
#define PKCS11_LOWLEVEL_KIND_CODES_H

namespace lowlevel {
namespace helpers {

enum KindCode { kUnknown = -1, kBool, kULong, kBigInteger, kBytes, kText, kDate, kTemplate, kMechanisms, kByClass };

}  // namespace helpers
}  // namespace lowlevel

#endif
