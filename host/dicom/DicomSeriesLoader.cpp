/*
 * Loads DICOM files into one SharedImageSet. compute collects the paths, openInstances turns each
 * readable file into an Instance, and assemble gathers their frames, groups them and loads each
 * group into one image. An unreadable file is recorded and skipped, while cancellation or a frame
 * whose pixels cannot be loaded ends the run through fail without output. The instances live in
 * compute until assemble returns, because the frames are loaded through their IODs.
 */
#include "host/dicom/DicomSeriesLoader.h"

#include "host/core/Filesystem.h"
#include "host/core/Log.h"
#include "host/dicom/IOD.h"
#include "host/dicom/IOD_Registry.h"
#include "host/lib/DataList.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>

#include <filesystem>

namespace Ostrelan::Dicom
{
	namespace
	{
		const char* const kCategory = "DICOM";

		std::string sopClassUidOf(DcmFileFormat& file)
		{
			// The dataset's own UID wins; the file's meta header is asked only when that one is
			// missing or empty.
			OFString uid;
			if (file.getDataset()->findAndGetOFString(DCM_SOPClassUID, uid).bad() || uid.empty())
				file.getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPClassUID, uid);
			return uid.c_str();
		}
	}

	/// One opened file and its IOD (the IOD refers to the file's dataset).
	struct DicomSeriesLoader::Instance
	{
		std::unique_ptr<DcmFileFormat> file;
		// Declared after file so that it is destroyed first, while the dataset it refers to still
		// exists.
		std::unique_ptr<IOD> iod;
	};

	DicomSeriesLoader::DicomSeriesLoader()
		: IoAlgorithm(Load, File | Folder)
	{
	}

	DicomSeriesLoader::~DicomSeriesLoader() = default;

	bool DicomSeriesLoader::createCompatible(const DataList& data, Algorithm** out)
	{
		// The loader reads from paths, so it fits only an empty data list. A null out just asks
		// whether it fits.
		if (!data.empty())
			return false;
		if (out)
			*out = new DicomSeriesLoader();
		return true;
	}

	void DicomSeriesLoader::record(const Dicom::Error& error)
	{
		std::string text = error.message;
		// The tag is added to the log line only if the message does not already contain it; the
		// stored error stays as it came.
		if (!error.tag.isEmpty() && text.find(error.tag.toString()) == std::string::npos)
			text += " " + error.tag.toString();
		Log::log(Log::WARNING, kCategory, text);
		m_errors.push_back(error);
	}

	void DicomSeriesLoader::fail(int status, const std::string& message)
	{
		Log::log(Log::ERROR, kCategory, message);
		m_errors.emplace_back(1, 1, message);
		setStatus(status);
	}

	std::vector<std::string> DicomSeriesLoader::inputFiles() const
	{
		std::vector<std::string> files = m_files;
		const std::string where = location();
		std::error_code error;
		// A path that does not exist is not a directory, so it is added as a file and later
		// recorded as unreadable.
		if (!where.empty() && std::filesystem::is_directory(where, error))
			for (const Filesystem::Path& path : Filesystem::Directory::scan(Filesystem::Directory(where)))
				files.push_back(path.string());
		else if (!where.empty())
			files.push_back(where);
		return files;
	}

	// False means cancelled and nothing else. Skipped files still give true, so the caller has to
	// check for an empty instances vector.
	bool DicomSeriesLoader::openInstances(const std::vector<std::string>& files, std::vector<Instance>& instances)
	{
		Progress::Task task(progress(), int(files.size()), "Reading DICOM files");
		for (const std::string& path : files)
		{
			if (task.wasCanceled())
				return false;
			task.incrementStep();
			Instance instance;
			instance.file = std::make_unique<DcmFileFormat>();
			const OFCondition status = instance.file->loadFile(path.c_str());
			if (status.bad())
			{
				record(Dicom::Error(1, 1, "Cannot read DICOM file \"" + path + "\": " + status.text()));
				continue;
			}
			DcmDataset& dataset = *instance.file->getDataset();
			instance.iod = IOD_Registry::createIOD(dataset, sopClassUidOf(*instance.file));
			// Errors found while the IOD read its modules were kept by it; from now on they come here.
			for (const Dicom::Error& error : instance.iod->errors())
				record(error);
			instance.iod->clearErrors();
			instance.iod->registerErrorHandler([this](const Dicom::Error& error) { record(error); });
			instances.push_back(std::move(instance));
		}
		return true;
	}

	std::unique_ptr<SharedImageSet> DicomSeriesLoader::assemble(std::vector<Instance>& instances)
	{
		std::vector<FrameDescriptor> frames;
		for (Instance& instance : instances)
			for (FrameDescriptor& frame : instance.iod->loadFrames())
				frames.push_back(std::move(frame));
		if (frames.empty())
		{
			fail(InvalidInput, "The DICOM series holds no frames that can be loaded");
			return nullptr;
		}
		// The first readable file's IOD decides for the whole series, both how the frames are
		// grouped and which container holds them.
		std::vector<std::vector<FrameDescriptor>> groups = instances.front().iod->sortAndGroupFrames(frames);
		IOD& first = *instances.front().iod;
		std::unique_ptr<SharedImageSet> set = IOD_Registry::createContainer(first.fileDataset(), first.sopClassUid());

		Progress::Task task(progress(), int(groups.size()), "Loading DICOM frames");
		for (size_t g = 0; g < groups.size(); ++g)
		{
			if (task.wasCanceled())
			{
				fail(Cancelled, "Loading the DICOM series was cancelled");
				return nullptr;
			}
			std::vector<FrameDescriptor>& group = groups[g];
			if (group.empty())
				continue;
			ImageDescriptor descriptor = group.front().descriptor;
			// The group's first frame gives the image layout and the group's size its depth: 20
			// frames make 20 slices, with frame k loaded at index k.
			descriptor.slices = int(group.size());
			std::unique_ptr<MemImage> image = MemImage::create(descriptor);
			for (size_t k = 0; k < group.size(); ++k)
			{
				// The image is added only after its frames are loaded, so the current size is the
				// index it will get. Skipped empty groups use up no index: in a set that starts
				// empty, groups of 20, 0 and 20 frames get indices 0 and 1.
				group[k].frameIndex = set->size();
				if (!group[k].iod || !group[k].iod->loadFrameData(group[k], *image, int(k)))
				{
					fail(Failure, "The pixels of frame " + std::to_string(group[k].frameNumber) + " cannot be loaded");
					return nullptr;
				}
			}
			set->add(std::move(image));
			task.incrementStep();
		}
		// Runs once all images are in the set, so each frameIndex refers to an existing image.
		// frame.iod needs no null check, since the loop above has already returned for a frame
		// without one.
		for (const auto& group : groups)
			for (const FrameDescriptor& frame : group)
				frame.iod->loadFrameProperties(frame, *set);
		for (Instance& instance : instances)
			instance.iod->checkErrors();
		return set;
	}

	void DicomSeriesLoader::compute()
	{
		setStatus(Running);
		m_errors.clear();
		// Dropped before any early return, so a failed run cannot hand out the result of an
		// earlier one.
		m_output.reset();
		const std::vector<std::string> files = inputFiles();
		if (files.empty())
		{
			fail(InvalidInput, "No DICOM files given");
			return;
		}
		std::vector<Instance> instances;
		if (!openInstances(files, instances))
		{
			fail(Cancelled, "Loading the DICOM series was cancelled");
			return;
		}
		if (instances.empty())
		{
			fail(InvalidInput, "None of the given files is a readable DICOM file");
			return;
		}
		std::unique_ptr<SharedImageSet> set = assemble(instances);
		// assemble has already recorded the error and set the status through fail.
		if (!set)
			return;
		m_output = std::move(set);
		setStatus(Success);
	}

	OwningDataList DicomSeriesLoader::takeOutput()
	{
		return takeOutputFrom(m_output);
	}
}
