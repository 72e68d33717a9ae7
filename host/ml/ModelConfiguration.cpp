/*
 * Turns a configuration text into a checked ModelConfiguration, or into an empty optional with the
 * cause in `error`. read loads the file and hands its text and folder to parse, which takes the
 * keys one after another and stops at the first bad one. Optional keys that are absent leave the
 * defaults of the struct in place. Numbers pass through parseDouble, whole numbers through
 * parseInt on top of it.
 */
#include "host/ml/ModelConfiguration.h"

#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace Ostrelan::ML
{
	namespace
	{
		/// The whole text is one finite number.
		bool parseDouble(const std::string& text, double& value)
		{
			// strtod skips leading white space and reads an empty text as 0 with its end pointer
			// at the end, so both cases must be refused beforehand.
			if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
				return false;
			// strtod sets errno on a range error but does not clear it on success, so an old
			// ERANGE would reject a good number.
			errno = 0;
			char* end = nullptr;
			const double v = std::strtod(text.c_str(), &end);
			// The end pointer catches trailing text: "1.5x" stops after 3 of 4 characters.
			// isfinite refuses "inf" and "nan", which strtod accepts.
			if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v))
				return false;
			value = v;
			return true;
		}

		bool parseInt(const std::string& text, int& value)
		{
			double v = 0.0;
			// Whole values in any notation pass, so "8.0" gives 8 and "1e3" gives 1000, while
			// "2.5" fails. The limit of 1e9 keeps the conversion within a 32-bit int.
			if (!parseDouble(text, v) || v != std::floor(v) || std::fabs(v) > 1e9)
				return false;
			value = int(v);
			return true;
		}

		std::optional<ModelConfiguration> refuse(std::string& error, const std::string& message)
		{
			error = message;
			return std::nullopt;
		}
	}

	std::optional<ModelConfiguration> ModelConfiguration::parse(std::string_view text, const std::string& folder, std::string& error)
	{
		std::unique_ptr<Properties> p;
		try
		{
			p = PropertiesIO::parseString(text);
		}
		catch (const std::exception& e)
		{
			return refuse(error, std::string("the configuration is malformed: ") + e.what());
		}
		if (!p)
			return refuse(error, "the configuration is malformed");

		ModelConfiguration c;
		std::string value;
		if (!p->param("modelFile", value) || value.empty())
			return refuse(error, "the configuration names no \"modelFile\"");
		const std::filesystem::path model(value);
		// With folder "/data/net", "model.pt" becomes "/data/net/model.pt". An empty folder leaves
		// a relative name as it is, to be resolved against the working directory.
		c.modelFile = model.is_absolute() || folder.empty() ? model.string() : (std::filesystem::path(folder) / model).string();

		if (p->param("engine", value) && value != "torchscript")
			return refuse(error, "unknown engine \"" + value + "\"; the engines are: torchscript");
		if (p->param("layout", value))
		{
			if (value == "volume")
				c.layout = Layout::Volume;
			else if (value == "slices")
				c.layout = Layout::Slices;
			else
				return refuse(error, "unknown layout \"" + value + "\"; the layouts are: volume, slices");
		}

		struct Number
		{
			const char* key;
			double* target;
			bool nonZero;
		};
		// The targets point into the local c, so a parsed value is stored before the zero test; a
		// refusal returns without c, and the partly filled struct is never seen.
		for (const Number& n : {Number{"inputShift", &c.inputShift, false}, Number{"inputScale", &c.inputScale, true},
								Number{"outputShift", &c.outputShift, false}, Number{"outputScale", &c.outputScale, true}})
		{
			if (!p->param(n.key, value))
				continue;
			if (!parseDouble(value, *n.target))
				return refuse(error, std::string("\"") + n.key + "\" is not a finite number: \"" + value + "\"");
			if (n.nonZero && *n.target == 0.0)
				return refuse(error, std::string("\"") + n.key + "\" must not be 0");
		}
		if (p->param("batchSize", value) && (!parseInt(value, c.batchSize) || c.batchSize < 1))
			return refuse(error, "\"batchSize\" must be a whole number of at least 1: \"" + value + "\"");
		if (p->param("sizeMultiple", value) && (!parseInt(value, c.sizeMultiple) || c.sizeMultiple < 1 || c.sizeMultiple > kMaxSizeMultiple))
			return refuse(error, "\"sizeMultiple\" must be a whole number from 1 to " + std::to_string(kMaxSizeMultiple) + ": \"" + value + "\"");
		return c;
	}

	std::optional<ModelConfiguration> ModelConfiguration::read(const std::string& path, std::string& error)
	{
		if (path.empty())
			return refuse(error, "no configuration file given (\"configPath\" is empty)");
		// The overload with an error code reports a failed lookup as false instead of throwing.
		std::error_code ec;
		if (!std::filesystem::is_regular_file(path, ec))
			return refuse(error, "the configuration file \"" + path + "\" does not exist or is not a file");
		std::ifstream file(path, std::ios::binary);
		if (!file)
			return refuse(error, "the configuration file \"" + path + "\" cannot be read");
		const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
		if (file.bad())
			return refuse(error, "the configuration file \"" + path + "\" cannot be read");
		std::optional<ModelConfiguration> c = parse(text, std::filesystem::path(path).parent_path().string(), error);
		if (!c)
			error = "\"" + path + "\": " + error;
		return c;
	}
}
