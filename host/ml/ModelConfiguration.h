#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Ostrelan::ML
{
	/// How a machine-learning model is run: the file that configures `MachineLearningModelAlgorithm`.
	///
	/// The file is a `PropertiesIO` text block whose parameters are:
	/// - "modelFile": the model, relative to the configuration file's folder or absolute (required);
	/// - "engine": "torchscript" (the default and the only engine);
	/// - "layout": "volume" (a frame is one 1 × C × D × H × W tensor; the default) or "slices" (N × C × H × W
	///   batches of at most "batchSize" slices, default 1);
	/// - "inputShift", "inputScale": x' = (x − shift) · scale on the original values (defaults 0, 1);
	/// - "outputShift", "outputScale": y = y' / scale + shift on the model's output (defaults 0, 1);
	/// - "sizeMultiple": every spatial axis the model sees is padded by edge replication to a multiple of
	///   it, and the result cropped back (default 1, at most 4096).
	struct ModelConfiguration
	{
		enum class Layout
		{
			Volume,
			Slices
		};

		/// The model file, resolved against the configuration file's folder.
		std::string modelFile;
		std::string engine = "torchscript";
		Layout layout = Layout::Volume;
		int batchSize = 1;
		double inputShift = 0.0;
		double inputScale = 1.0;
		double outputShift = 0.0;
		double outputScale = 1.0;
		int sizeMultiple = 1;

		/// The largest accepted "sizeMultiple".
		static constexpr int kMaxSizeMultiple = 4096;

		/// Parses the text of a configuration file that lies in `folder`. Empty with the cause in `error`
		/// when the text is malformed, "modelFile" is missing, or a value is unknown or out of range.
		static std::optional<ModelConfiguration> parse(std::string_view text, const std::string& folder, std::string& error);
		/// Reads and parses the file; empty with the cause in `error` when it cannot be read or parsed.
		static std::optional<ModelConfiguration> read(const std::string& path, std::string& error);
	};
}
