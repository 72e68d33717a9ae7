#pragma once

#include "host/dicom/TagProxy.h"

#include <functional>
#include <string>

class DcmTag;

namespace Ostrelan::Dicom
{
	class ElementList;

	/// One declared DICOM attribute of a dataset or sequence item.
	///
	/// Element types: 0 (Required) must be present, 1 (Optional) may be absent. A condition that holds
	/// makes an optional element mandatory; it never makes an element invalid.
	class ElementBase
	{
	public:
		enum Type
		{
			Required = 0,
			Optional = 1
		};

		/// Registers the element on the list; the tag's value representation is the one the element
		/// expects (give it explicitly for private tags).
		ElementBase(ElementList& list, const DcmTag& tag, int type);
		ElementBase(const ElementBase&) = delete;
		ElementBase& operator=(const ElementBase&) = delete;
		virtual ~ElementBase();

		virtual TagProxy tag() const { return m_tag; }
		/// Required, or optional with a condition that holds.
		virtual bool isMandatory() const;
		virtual bool exists() const = 0;
		/// Present without a value (zero length, or only padding). That is legal for an attribute that must
		/// be present but may be empty (DICOM's Type 2 and 2C); such an element is not valid, since it gives
		/// no value, but the error checks do not report it.
		virtual bool isEmpty() const { return false; }
		/// Present, parsed with the expected number of values, and accepted by the validator.
		virtual bool isValid() const = 0;
		/// The value as text, as the dataset holds it (bytes as characters for OB, OW and UN values).
		virtual std::string valueString() const = 0;

		/// The tag's name in DCMTK's data dictionary.
		const std::string& tagName() const { return m_tagName; }
		int type() const { return m_type; }
		void setCondition(std::function<bool()> condition) { m_condition = std::move(condition); }

	protected:
		ElementList& list() const { return m_list; }
		/// DCMTK's value representation code of the declared tag.
		int declaredVr() const { return m_vr; }

	private:
		ElementList& m_list;
		TagProxy m_tag;
		std::string m_tagName;
		int m_vr;
		int m_type;
		std::function<bool()> m_condition;
	};
}
