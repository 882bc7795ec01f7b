// Builds internal attribute arrays for the tests, owning the value bytes.
#pragma once

#include "newpkcs11/source/attribute/attr_template.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

// Collects attribute types, lengths and value bytes through chainable calls, then hands them out
// as the C array that Template_AddAttributes takes. Three vectors run in parallel, so an append
// has to push to all three or the indexes drift apart. The value pointers stay null until Data()
// fills them in. The free functions after the class turn such a list into an owned template and
// read types and values back out of it.
class Attrs {
public:
    Attrs& Bytes(CK_U32 type, std::vector<uint8_t> value)
    {
        m_values.push_back(std::move(value));
        // The size is read from the stored vector, because value has already been moved from.
        m_attrs.push_back({type, nullptr, static_cast<CK_U32>(m_values.back().size())});
        m_hasValue.push_back(true);
        return *this;
    }
    Attrs& Str(CK_U32 type, const std::string& s) { return Bytes(type, std::vector<uint8_t>(s.begin(), s.end())); }
    Attrs& ULong(CK_U32 type, CK_U32 v)
    {
        uint8_t b[4];
        StoreU32LE(b, v);
        return Bytes(type, {b[0], b[1], b[2], b[3]});
    }
    Attrs& Bool(CK_U32 type, bool v) { return Bytes(type, {static_cast<uint8_t>(v ? 1 : 0)}); }
    Attrs& Zeros(CK_U32 type, size_t n) { return Bytes(type, std::vector<uint8_t>(n, 0)); }
    Attrs& Fill(CK_U32 type, size_t n, uint8_t byte) { return Bytes(type, std::vector<uint8_t>(n, byte)); }
    Attrs& Empty(CK_U32 type)
    {
        m_values.emplace_back();
        m_attrs.push_back({type, nullptr, 0});
        m_hasValue.push_back(false);
        return *this;
    }
    // An entry whose length claims bytes it has not got.
    Attrs& NullWithLength(CK_U32 type, CK_U32 length)
    {
        m_values.emplace_back();
        m_attrs.push_back({type, nullptr, length});
        m_hasValue.push_back(false);
        return *this;
    }

    // Call it after the last append, and again after a later one: new entries still hold a null
    // pointer and m_attrs may have moved. The array points into this object, which has to outlive
    // its use.
    CK_ATTRIBUTE32* Data()
    {
        for (size_t i = 0; i < m_attrs.size(); ++i) {
            m_attrs[i].pValue = m_hasValue[i] ? m_values[i].data() : nullptr;
        }
        return m_attrs.empty() ? nullptr : m_attrs.data();
    }
    CK_U32 Count() const { return static_cast<CK_U32>(m_attrs.size()); }

private:
    std::vector<CK_ATTRIBUTE32> m_attrs;
    std::vector<std::vector<uint8_t>> m_values;
    std::vector<bool> m_hasValue;
};

struct TemplateDeleter {
    void operator()(AttributeTemplate* t) const { Template_Free(t); }
};
using TemplatePtr = std::unique_ptr<AttributeTemplate, TemplateDeleter>;

inline TemplatePtr NewTemplate()
{
    return TemplatePtr(Template_New());
}

// A refused list gives a null pointer, and t frees the rejected template on the way out.
inline TemplatePtr TemplateOf(Attrs& attrs)
{
    TemplatePtr t = NewTemplate();
    if (Template_AddAttributes(t.get(), attrs.Data(), attrs.Count()) != CKR_OK) {
        return nullptr;
    }
    return t;
}

// The record types of a template in list order.
inline std::vector<CK_U32> TypesOf(const AttributeTemplate* t)
{
    std::vector<CK_U32> types;
    for (const ListNode* n = t->first; n != nullptr; n = n->next) {
        types.push_back(static_cast<const AttributeRecord*>(n->data)->type);
    }
    return types;
}

// An absent attribute and one of length zero both give an empty vector.
inline std::vector<uint8_t> ValueOf(const AttributeTemplate* t, CK_U32 type)
{
    AttributeRecord* rec = nullptr;
    if (!Template_FindAttribute(t, type, &rec) || rec->ulValueLen == 0) {
        return {};
    }
    return std::vector<uint8_t>(rec->pValue, rec->pValue + rec->ulValueLen);
}
