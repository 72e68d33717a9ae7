#pragma once

#include "host/lib/IoAlgorithm.h"

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class Algorithm;
	class DataList;
}

namespace Ostrelan::CT
{
	class ConeBeamReconLoaderExtra;

	/// Loads an acquisition described by one file: a parameter file ending in ".xml" (any case; the keys of
	/// a folder's "parameters.xml") or a native data file whose group 1234 carries frames, maps, parameters
	/// and matrices. The work is done by an owned extended reconstruction-folder loader whose folder is the
	/// file's folder, so relative paths in the file are taken there. It has no keys of its own.
	class ConeBeamReconLoaderXml : public IoAlgorithm
	{
	public:
		ConeBeamReconLoaderXml();
		~ConeBeamReconLoaderXml() override;

		/// Accepts only an empty input list.
		static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

		void compute() override;
		/// The inner loader's sets; a second call returns an empty list.
		OwningDataList takeOutput() override;
		std::vector<std::string> supportedFileExtensions() const override { return {"xml"}; }

		ConeBeamReconLoaderExtra& loader() { return *m_loader; }

	private:
		/// The file's parameters, or null when it cannot be read.
		std::unique_ptr<Properties> readParameters(const std::string& file) const;

		std::unique_ptr<ConeBeamReconLoaderExtra> m_loader;
	};
}
