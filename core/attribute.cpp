/* CK_ATTRIBUTE_SMART: value storage, classification and typed accessors. */
#include "attribute.h"

CK_ATTRIBUTE_SMART::CK_ATTRIBUTE_SMART() : m_type(0) { m_value.reserve(kValueCapacity); }

CK_ATTRIBUTE_SMART::~CK_ATTRIBUTE_SMART() {}
