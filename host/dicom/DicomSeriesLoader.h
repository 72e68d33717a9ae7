#pragma once

#include "host/dicom/Error.h"
#include "host/lib/IoAlgorithm.h"

#include <memory>
#include <string>
#include <vector>

namespace Ostrelan
{
	class SharedImageSet;
}

namespace Ostrelan::Dicom
{
	class IOD;

	/// Loads DICOM files (the files given, or every file of the folder at "location") into image sets, one
	/// set per series: files are grouped by Series Instance UID and, within a series, by frame size and
	/// pixel type, so that no set mixes frames of different series or layouts (the output then holds several
	/// sets, in the order in which their first files came). Each file gets an IOD from the registry; a set's
	/// first IOD groups its frames; its container comes from the registry's container factories; every group
	/// becomes one image; then each IOD loads the properties of its frames and checks its elements.
	///
	/// Problems are logged under "DICOM" and kept (`errors`). Files that cannot be read, and objects without
	/// image pixel data, are skipped; files without readable frames, or whose pixels cannot be read, give no
	/// set at all (status InvalidInput or Failure).
	class DicomSeriesLoader : public IoAlgorithm
	{
	public:
		DicomSeriesLoader();
		~DicomSeriesLoader() override;
		using IoAlgorithm::fail;

		/// Needs no input data.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// Files to load, in this order, instead of (or besides) the location.
		void setFiles(std::vector<std::string> files) { m_files = std::move(files); }

		void compute() override;
		OwningDataList takeOutput() override;

		/// The errors of the last compute, in the order they were recorded.
		const std::vector<Dicom::Error>& errors() const { return m_errors; }

	private:
		struct Instance;
		struct Part;

		std::vector<std::string> inputFiles() const;
		bool openInstances(const std::vector<std::string>& files, std::vector<Instance>& instances);
		/// The frames of every instance, by series, frame size and pixel type, in the order of first appearance.
		std::vector<Part> partition(std::vector<Instance>& instances);
		std::unique_ptr<SharedImageSet> assemble(Part& part);
		void record(const Dicom::Error& error);
		void fail(int status, const std::string& message);

		std::vector<std::string> m_files;
		std::vector<Dicom::Error> m_errors;
		std::vector<std::unique_ptr<SharedImageSet>> m_outputs;
	};
}
