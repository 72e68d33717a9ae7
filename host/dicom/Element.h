#pragma once

#include "host/dicom/ElementBase.h"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Ostrelan::Dicom
{
	/// A declared attribute with a value of type T: int, double, std::vector<double>, Eigen::Vector2d,
	/// std::string (text) or std::vector<uint8_t> (bytes). The value is read from the list's dataset
	/// when the element is constructed.
	///
	/// Numbers come from string values (DS, IS, ...) split at "\" and from binary values (FL, FD, SL, US,
	/// ...); int and double expect one value, Eigen::Vector2d two, std::vector<double> at least one. Text
	/// is the string value, or the bytes of an OB, OW or UN value as characters. A UN value is read as the
	/// declared value representation. With `searchNested` the attribute is looked up in the bound item
	/// first and then in its nested items (enhanced files keep many attributes in functional-group
	/// sequences).
	template <typename T>
	class Element : public ElementBase
	{
	public:
		using Validator = std::function<bool(const T&)>;

		Element(ElementList& list, const DcmTag& tag, int type, bool searchNested);

		bool exists() const override { return m_exists; }
		bool isEmpty() const override { return m_exists && m_empty; }
		bool isValid() const override;
		std::string valueString() const override { return m_text; }

		/// The value; a default-constructed T when it could not be read.
		const T& value() const { return m_value; }
		/// The value when the element is valid, otherwise the default.
		T value(const T& defaultValue) const { return isValid() ? m_value : defaultValue; }

		void setValidator(Validator validator) { m_validator = std::move(validator); }

	private:
		bool m_exists = false;
		bool m_parsed = false;
		bool m_empty = false;
		std::string m_text;
		T m_value{};
		Validator m_validator;
	};

	extern template class Element<int>;
	extern template class Element<double>;
	extern template class Element<std::vector<double>>;
	extern template class Element<Eigen::Vector2d>;
	extern template class Element<std::string>;
	extern template class Element<std::vector<uint8_t>>;
}
