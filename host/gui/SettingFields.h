#pragma once

#include "host/core/ParameterDescription.h"

#include <optional>
#include <string>

class QDoubleSpinBox;
class QSpinBox;

namespace Ostrelan
{
	class Algorithm;

	/// The fields of a purpose-built panel that edit an algorithm's settings: their limits follow the
	/// setting's description and what they write passes the one check the command line, settings files and
	/// the generic settings panel make (`ParameterDescription::check`), so the window takes and refuses the
	/// same values as they do.
	namespace SettingFields
	{
		/// The description of a setting ("key" or "block/key") of the algorithm; null when it has none.
		std::optional<ParameterDescription> describe(const Algorithm& algorithm, const std::string& key);

		/// Sets the field's limits to the setting's range: an end the setting states is the field's end, an
		/// open end ("0 to -") is the widest the field holds, so what the command line takes, the field takes
		/// too. A setting that states no range at all leaves the field's own limits: they are then the only
		/// ones there are, and widening them would let the window take what no run can use.
		void limit(QSpinBox& field, const Algorithm& algorithm, const std::string& key);
		void limit(QDoubleSpinBox& field, const Algorithm& algorithm, const std::string& key);

		/// The value as the setting stores it when the one check takes it (the algorithm is not changed);
		/// null, with the reason in `reason`, when it refuses it. For panels that hand their values to the
		/// algorithm through its own calls rather than by key. A key the algorithm does not write now (a
		/// phantom's helix while the phantom comes from a file) has nothing to check against: the text as given.
		std::optional<std::string> check(const Algorithm& algorithm, const std::string& key, const std::string& text,
										 std::string* reason = nullptr);

		/// Writes a value as a person gives it to the setting once the check takes it; only a setting whose
		/// stored value differs is changed (and fires its change signal). False, with the reason in `reason`,
		/// when the check refuses the value or the algorithm does not keep it; the setting then keeps its value.
		bool write(Algorithm& algorithm, const std::string& key, const std::string& text, std::string* reason = nullptr);

		/// A field's number as a setting's text: the shortest text that reads back as the same number.
		std::string text(double value);
		std::string text(int value);
	}
}
