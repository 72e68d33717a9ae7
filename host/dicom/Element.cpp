/*
 * Turns the raw bytes, text and numbers that readElement delivers into one typed value per
 * declared attribute. Construction does the whole job: the base registers the element, the dataset
 * is read once, and the overload of convert chosen by T accepts or refuses the result. Later
 * queries use the stored copy, so a change to the dataset afterwards is not seen.
 */
#include "host/dicom/Element.h"

#include "host/dicom/ElementList.h"
#include "host/dicom/ElementReader.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace Ostrelan::Dicom
{
	namespace
	{
		template <typename T>
		T emptyValue()
		{
			// Eigen leaves a default-constructed vector uninitialised, so its zeros must be asked
			// for.
			if constexpr (std::is_same_v<T, Eigen::Vector2d>)
				return Eigen::Vector2d::Zero();
			else
				return T{};
		}

		bool convert(const detail::RawElement& raw, int& value)
		{
			if (!raw.numeric || raw.numbers.size() != 1)
				return false;
			const double v = raw.numbers[0];
			// The negated comparison also refuses NaN, and the range test must precede the cast,
			// which is undefined for values outside int. So 3.0 gives 3, while 2.5 and 3e9 are
			// refused.
			if (!(v == std::floor(v)) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
				return false;
			value = int(v);
			return true;
		}

		bool convert(const detail::RawElement& raw, double& value)
		{
			if (!raw.numeric || raw.numbers.size() != 1)
				return false;
			value = raw.numbers[0];
			return true;
		}

		bool convert(const detail::RawElement& raw, std::vector<double>& value)
		{
			if (!raw.numeric || raw.numbers.empty())
				return false;
			value = raw.numbers;
			return true;
		}

		bool convert(const detail::RawElement& raw, Eigen::Vector2d& value)
		{
			if (!raw.numeric || raw.numbers.size() != 2)
				return false;
			value = Eigen::Vector2d(raw.numbers[0], raw.numbers[1]);
			return true;
		}

		bool convert(const detail::RawElement& raw, std::string& value)
		{
			value = raw.text;
			return true;
		}

		bool convert(const detail::RawElement& raw, std::vector<uint8_t>& value)
		{
			value = raw.bytes;
			return true;
		}
	}

	template <typename T>
	Element<T>::Element(ElementList& list, const DcmTag& tag, int type, bool searchNested)
		: ElementBase(list, tag, type)
	{
		const detail::RawElement raw = detail::readElement(list.dataset(), this->tag(), declaredVr(), searchNested);
		m_exists = raw.exists;
		m_text = raw.text;
		m_empty = raw.text.empty() && raw.bytes.empty();
		m_value = emptyValue<T>();
		m_parsed = raw.exists && convert(raw, m_value);
		if (!m_parsed)
			m_value = emptyValue<T>();
	}

	template <typename T>
	bool Element<T>::isValid() const
	{
		// The validator runs at each call, so one set after construction still counts.
		return m_exists && m_parsed && (!m_validator || m_validator(m_value));
	}

	template class Element<int>;
	template class Element<double>;
	template class Element<std::vector<double>>;
	template class Element<Eigen::Vector2d>;
	template class Element<std::string>;
	template class Element<std::vector<uint8_t>>;
}
