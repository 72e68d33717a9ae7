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

	/// Loads the DICOM files of one series (the files given, or every file of the folder at "location")
	/// into one image set. Each file gets an IOD from the registry; the first IOD groups the frames of all
	/// files; the container comes from the registry's container factories; every group becomes one image;
	/// then each IOD loads the properties of its frames and checks its elements.
	///
	/// Problems are logged under "DICOM" and kept (`errors`). Files that cannot be read are skipped; a
	/// series without readable frames, or whose pixels cannot be read, gives no set (status InvalidInput
	/// or Failure).
	class DicomSeriesLoader : public IoAlgorithm
	{
	public:
		DicomSeriesLoader();
		~DicomSeriesLoader() override;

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

		std::vector<std::string> inputFiles() const;
		bool openInstances(const std::vector<std::string>& files, std::vector<Instance>& instances);
		std::unique_ptr<SharedImageSet> assemble(std::vector<Instance>& instances);
		void record(const Dicom::Error& error);
		void fail(int status, const std::string& message);

		std::vector<std::string> m_files;
		std::vector<Dicom::Error> m_errors;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
