/*
 * Finds algorithm descriptors by id, builds small in-memory inputs to test algorithms on, loads
 * native files and words the contents of a list. Data is handed around as raw pointers, while a
 * SampleInputs or the caller's `keep` vector owns the objects behind them. That owner has to
 * outlive each use of the pointers.
 */
#include "app/Catalogue.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "host/file/OstrelanFile.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/MemImage.h"
#include "host/lib/Mesh.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <filesystem>
#include <ostream>

namespace Ostrelan::App
{
	const AlgorithmFactory::Descriptor* findDescriptor(const std::string& id)
	{
		for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
		{
			// Both forms of the id are tried on one factory before the next is asked, so an
			// earlier factory's prefixed match wins over a later factory's exact one.
			if (const auto* d = factory->algorithmDescriptor(id))
				return d;
			if (!factory->prefix().empty())
				if (const auto* d = factory->algorithmDescriptor(id, true))
					return d;
		}
		return nullptr;
	}

	std::vector<Data*> SampleInputs::data() const
	{
		// The pointers stay valid when the SampleInputs is moved, since only the unique_ptrs move,
		// but not once it is destroyed.
		std::vector<Data*> list;
		for (const auto& d : owned)
			list.push_back(d.get());
		return list;
	}

	namespace
	{
		std::unique_ptr<SharedImageSet> volume(Data::Modality modality)
		{
			auto set = std::make_unique<SharedImageSet>(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4, 4)));
			set->setModality(modality);
			return set;
		}

		std::unique_ptr<SharedImageSet> frames(int count, bool coneBeam)
		{
			auto set = std::make_unique<SharedImageSet>();
			for (int i = 0; i < count; ++i)
				set->add(std::make_shared<SharedImage>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8))));
			if (coneBeam)
				CT::Utils::makeConeBeamData(*set);
			else
				set->setModality(Data::XRay);
			return set;
		}

		/// A closed tetrahedron, its faces turned outwards.
		std::unique_ptr<Mesh> mesh()
		{
			// The vertex order sets the outward side: for {0, 2, 1}, (0,1,0) x (1,0,0) = (0,0,-1),
			// which points away from vertex 3.
			return std::make_unique<Mesh>(std::vector<Eigen::Vector3f>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
										  std::vector<Eigen::Vector3i>{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
		}
	}

	std::vector<SampleInputs> sampleInputs()
	{
		std::vector<SampleInputs> all;
		// The fold moves the arguments into `owned` from left to right, so their order in the call
		// is the order of the input list; with no data the list stays empty.
		auto add = [&](std::string words, auto&&... data) {
			SampleInputs s;
			s.words = std::move(words);
			(s.owned.push_back(std::move(data)), ...);
			all.push_back(std::move(s));
		};
		add("nothing (it creates its data or reads a --location)");
		add("one CT volume", volume(Data::CT));
		add("one cone-beam projection set", frames(3, true));
		add("a cone-beam projection set and a CT volume", frames(3, true), volume(Data::CT));
		add("two cone-beam projection sets", frames(3, true), frames(3, true));
		add("one 2-D X-ray image", frames(1, false));
		add("one X-ray image set", frames(3, false));
		add("one mesh", mesh());
		add("a CT volume and a mesh", volume(Data::CT), mesh());
		add("a biplanar X-ray pair and a CT volume", frames(2, false), volume(Data::CT));
		add("a cone-beam projection set and a mesh", frames(3, true), mesh());
		// Raw intensities with their unattenuated level, as a calibration acquisition keeps them.
		auto raw = frames(3, true);
		// Has to happen before the move below, which leaves `raw` null.
		CT::ConeBeamMetadata::get(*raw).setI0(1.0);
		add("one cone-beam projection set of raw intensities (i0 set)", std::move(raw));
		return all;
	}

	bool loadNativeFile(const std::string& file, std::vector<std::unique_ptr<DataList>>& keep, std::vector<Data*>& into,
						std::ostream& err)
	{
		std::error_code ec;
		if (!std::filesystem::is_regular_file(file, ec))
		{
			err << "ostrelan: input file \"" << file << "\" does not exist or is not a file\n";
			return false;
		}
		auto list = std::make_unique<DataList>();
		OstrelanFile reader(file);
		if (!reader.load(*list))
		{
			err << "ostrelan: cannot load \"" << file << "\": " << reader.errorMessage() << "\n";
			return false;
		}
		// Reached only after a successful load, so a failure leaves `into` and `keep` as they
		// were.
		for (Data* d : list->all())
			into.push_back(d);
		keep.push_back(std::move(list));
		return true;
	}

	std::string describeData(const DataList& data)
	{
		// Indexed by the number of Data's kind, so the order must follow that enumeration and the
		// bound 6 below must follow the table's length.
		static const char* kinds[] = {"data", "2-D image", "volume", "image set", "volume set", "mesh", "point set"};
		if (data.empty())
			return "no data";
		std::string text;
		for (const Data* d : data.all())
		{
			if (!text.empty())
				text += ", ";
			const int k = int(d->kind());
			text += (k >= 0 && k <= 6) ? kinds[k] : "data";
		}
		return text;
	}
}
