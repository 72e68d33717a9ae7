/*
 * Turns a mesh into a CT-like volume in three steps: a label map marks the inside, a distance
 * volume is written into a float image, and that image is then overwritten in place with the final
 * values. update() drives these steps and chooses between the GPU and the CPU path; compute() and
 * setMesh() lead into it. The label map and the integer scratch image are kept between calls, so
 * that an update can reuse them together with the target's first image. m_target may point to a
 * set of the caller or to one made here, and it stays in use after takeOutput().
 */
#include "ct/simulation/SyntheticCTFromMeshAlgorithm.h"

#include "ct/simulation/SyntheticCTExpressions.h"

#include "host/core/Log.h"
#include "host/core/LogAndRefuse.h"
#include "host/gl/GlInfo.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/DataList.h"
#include "host/lib/DistanceVolumeAlgorithm.h"
#include "host/lib/GlImage.h"
#include "host/lib/Mesh.h"
#include "host/lib/MeshToLabelMapAlgorithm.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kSyntheticCTFromMeshAlgorithmCategory = "CT.SyntheticCTFromMeshAlgorithm";
		/// GL_R32UI: one 32-bit unsigned integer channel, the scratch of the GPU distance's atomic minima.
		constexpr unsigned kR32UI = 0x8236;
	}

	struct SyntheticCTFromMeshAlgorithm::Work
	{
		bool gpu = false;
		/// The image that receives the distance and then the values: the target's first image, or a new one.
		std::shared_ptr<SharedImage> volume;
		// newLabels and newScratch own what this update creates, while labels and scratch only
		// point to the images in use, either these new ones or the members kept from an earlier
		// update. When update() returns early, the new objects are freed with Work and the members
		// stay as they were.
		std::unique_ptr<SharedImageSet> newLabels;
		std::unique_ptr<SharedImage> newScratch;
		SharedImageSet* labels = nullptr;
		SharedImage* scratch = nullptr;
	};

	SyntheticCTFromMeshAlgorithm::SyntheticCTFromMeshAlgorithm(Mesh* mesh, SharedImageSet* target)
		: m_mesh(mesh)
		, m_target(target)
		, m_volume(target)
	{
		p_spacing.setAttribute("description", "The voxel size of the volume in millimetres; above 0.");
		// Rates of decay with the distance: below 0 the values would grow away from the surface.
		for (Parameter<double>* decay : {&p_insideDecay, &p_firstOutsideDecay, &p_secondOutsideDecay})
			decay->setAttribute("min", "0");
	}

	SyntheticCTFromMeshAlgorithm::~SyntheticCTFromMeshAlgorithm() = default;

	void SyntheticCTFromMeshAlgorithm::configure(const Properties* properties)
	{
		// The old values must be read before the base class applies the properties, because a
		// refused value is put back from these copies.
		const double spacing = p_spacing.value();
		const double decays[] = {p_insideDecay.value(), p_firstOutsideDecay.value(), p_secondOutsideDecay.value()};
		Algorithm::configure(properties);
		size_t k = 0;
		// The parameters must be listed in the same order as in decays, since k pairs each one
		// with its old value. The negated comparison also catches NaN, for which every ordered
		// comparison is false.
		for (Parameter<double>* decay : {&p_insideDecay, &p_firstOutsideDecay, &p_secondOutsideDecay})
		{
			if (!(decay->value() >= 0.0) || !std::isfinite(decay->value()))
			{
				LOG_ERROR(kSyntheticCTFromMeshAlgorithmCategory, "\"" << decay->name() << "\" must be a finite rate of at least 0; it stays "
																		<< decays[k] << ".");
				*decay = decays[k];
			}
			++k;
		}
		if (!(p_spacing.value() > 0.0) || !std::isfinite(p_spacing.value()))
		{
			LOG_ERROR(kSyntheticCTFromMeshAlgorithmCategory, "The spacing must be a positive number; it stays " << spacing << ".");
			p_spacing = spacing;
		}
	}

	bool SyntheticCTFromMeshAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		const std::vector<Mesh*> meshes = data.getSurfaces();
		if (meshes.size() != 1 || !meshes.front())
			return false;
		// A null out only asks whether the list fits, and then no algorithm is created.
		if (out)
			*out = new SyntheticCTFromMeshAlgorithm(meshes.front(), nullptr);
		return true;
	}

	void SyntheticCTFromMeshAlgorithm::compute()
	{
		// With neither a mesh nor a target there is nothing to compute or to clear, so this counts
		// as a success without output.
		if (!m_target && !m_mesh)
		{
			m_distanceScratch.reset();
			setStatus(Success);
			return;
		}
		// An algorithm that has no volume yet treats its mesh as changed, which makes update()
		// build the grid instead of looking for one to reuse.
		if (!m_target)
			m_meshChanged = true;
		update();
	}

	void SyntheticCTFromMeshAlgorithm::setMesh(Mesh* mesh)
	{
		if (mesh)
		{
			m_mesh = mesh;
			m_meshChanged = true;
			update();
			return;
		}
		zeroFillTarget();
		// Without the scratch image isBuilt() is false, so the next update() rebuilds the volume
		// from the stored mesh instead of reusing the zeroed one.
		m_distanceScratch.reset();
		setStatus(Success);
	}

	OwningDataList SyntheticCTFromMeshAlgorithm::takeOutput()
	{
		// Only the ownership moves to the caller. m_target still points to the same set, which is
		// why survivesDataDeletion() has to watch it afterwards.
		return takeOutputFrom(m_output);
	}

	bool SyntheticCTFromMeshAlgorithm::survivesDataDeletion(const Data* data) const
	{
		// m_target is a plain pointer and would dangle once its set is deleted. The test covers a
		// set passed to the constructor as well as one made by update() and handed over.
		return Algorithm::survivesDataDeletion(data) && data != m_target;
	}

	bool SyntheticCTFromMeshAlgorithm::useGpu() const
	{
		// An override replaces the query of the context altogether, so the chosen path then
		// depends on the given version alone.
		std::optional<Ostrelan::Utils::Version> version = m_versionOverride;
		if (!version)
		{
			const GL::VersionInfo info = GL::versionInfo();
			version = Ostrelan::Utils::Version(info.major, info.minor, info.release);
		}
		return *version >= Ostrelan::Utils::Version(4, 3, 0);
	}

	void SyntheticCTFromMeshAlgorithm::zeroFillTarget()
	{
		if (!m_target)
			return;
		ImageMath::Array<SharedImageSet> leaf(m_target, false, ImageMath::MagFilter::Nearest, ImageMath::Wrap::ClampToEdge);
		leaf = 0.0;
	}

	// A target given to the constructor has no scratch image and label map until a rebuild made them; a
	// scratch made while no context was current has no texture for the GPU path.
	bool SyntheticCTFromMeshAlgorithm::isBuilt(bool gpu) const
	{
		if (!m_target || !m_target->get(0) || !m_labelMap || !m_labelMap->get(0) || !m_distanceScratch)
			return false;
		const std::shared_ptr<const GlImage> scratch = m_distanceScratch->hasGl();
		return !gpu || (scratch && scratch->isValid());
	}

	// Fills the label set on the path chosen in work. The GPU path writes into the set that
	// work.labels already points to, whereas the CPU path yields a new set that work takes over,
	// even when nothing else is rebuilt.
	bool SyntheticCTFromMeshAlgorithm::computeLabels(Work& work) const
	{
		MeshToLabelMapAlgorithm labels(m_mesh, work.labels);
		if (work.gpu)
		{
			// Written into the label set itself; a set handed back would be a new one and is not needed.
			const std::unique_ptr<SharedImageSet> unused = labels.computeGPU(work.labels);
			return labels.status() == Success;
		}
		labels.p_useGPU = false;
		labels.compute();
		if (labels.status() != Success)
			return false;
		// This assignment frees the label set that a rebuild prepared, so work.labels must be
		// redirected at once to the new one.
		work.newLabels = labels.takeOutput().extractFirstImage();
		work.labels = work.newLabels.get();
		return work.labels != nullptr;
	}

	// Leaves the unsigned distance in work.volume. The GPU path computes it directly on that grid
	// with the help of the scratch image; the CPU path lets the distance algorithm choose its own
	// grid and then resamples the result onto the volume.
	bool SyntheticCTFromMeshAlgorithm::computeDistance(Work& work)
	{
		if (work.gpu)
			return DistanceVolumeAlgorithm::computeDistanceVolumeGPU(m_mesh, work.scratch, work.volume.get(), false, true, std::nullopt) ==
				   Success;
		DistanceVolumeAlgorithm distance(m_mesh);
		distance.p_spacing = p_spacing.value();
		distance.p_signedDistance = false;
		distance.p_squaredDistance = false;
		distance.p_useGPU = false;
		// Sharing the progress object lets update() tell a cancelled run from a failed one, since
		// it asks the same object after a false return.
		distance.setProgress(progress());
		distance.compute();
		if (distance.status() != Success)
			return false;
		const std::unique_ptr<SharedImageSet> own = distance.takeOutput().extractFirstImage();
		return own && own->get(0) && SyntheticCTExpressions::resampleInto(*own->get(0), *work.volume);
	}

	// Checks the input first, then picks new or kept images, computes labels and distance, stores
	// what is new and finally writes the values. Each refusal sets a status and returns before the
	// signal at the end.
	void SyntheticCTFromMeshAlgorithm::update()
	{
		if (!m_mesh)
		{
			zeroFillTarget();
			return;
		}
		const double spacing = p_spacing.value();
		// configure() already refuses such values, but p_spacing is public and can be set without
		// it, so the test is repeated before the grid is computed.
		if (!(spacing > 0.0) || !std::isfinite(spacing))
			return setStatus(logAndRefuse(InvalidInput, kSyntheticCTFromMeshAlgorithmCategory, "The spacing must be positive."));
		if (m_mesh->numberOfTriangles() == 0 || !m_mesh->isValid())
			return setStatus(logAndRefuse(InvalidInput, kSyntheticCTFromMeshAlgorithmCategory, "The mesh has no valid triangles."));
		const std::optional<ImageDescriptorWorld> grid = DistanceVolumeAlgorithm::gridAroundMesh(*m_mesh, spacing, PixelType::Float);
		if (!grid)
			return setStatus(logAndRefuse(InvalidInput, kSyntheticCTFromMeshAlgorithmCategory, "The mesh has no finite bounds, or its grid would be too large."));

		Work work;
		work.gpu = useGpu();
		// A rebuild is needed when there is no volume, when the mesh was marked as changed, or
		// when an image the chosen path needs is missing. Otherwise the kept images are used with
		// their own grid.
		const bool rebuild = !m_target || m_meshChanged || !isBuilt(work.gpu);
		if (rebuild)
		{
			// Everything is built aside and joins the target only when the whole update succeeded.
			work.volume = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(grid->descriptor())));
			work.volume->setMatrixToWorld(grid->matrixToWorld());
			work.newScratch = std::make_unique<SharedImage>(std::make_unique<GlImage>(
				PixelType::UInt, grid->width, grid->height, grid->slices, 1, kR32UI, nullptr));
			// The labels get the same size and the same matrix as the distance volume, so that a
			// voxel index means the same point in both. Only the pixel type differs, because the
			// value step reads labels as unsigned 8-bit.
			ImageDescriptor labelDescriptor = grid->descriptor();
			labelDescriptor.pixelType = PixelType::UByte;
			auto labelImage = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<uint8_t>::create(labelDescriptor)));
			labelImage->setMatrixToWorld(grid->matrixToWorld());
			work.newLabels = std::make_unique<SharedImageSet>();
			work.newLabels->add(labelImage);
			work.newLabels->setModality(Data::LabelMap);
			work.labels = work.newLabels.get();
			work.scratch = work.newScratch.get();
		}
		else
		{
			work.volume = m_target->getShared(0);
			work.labels = m_labelMap.get();
			work.scratch = m_distanceScratch.get();
		}

		// The labels come first, so that a failure leaves the target as it was.
		if (!computeLabels(work))
			return setStatus(logAndRefuse(Failure, kSyntheticCTFromMeshAlgorithmCategory, "The label map of the mesh could not be computed."));
		if (!computeDistance(work))
			return setStatus(logAndRefuse(progress() && progress()->wasCanceled() ? Cancelled : Failure, kSyntheticCTFromMeshAlgorithmCategory, "The distance volume of the mesh could not be computed."));

		if (rebuild)
		{
			// A set made here is owned by m_output and m_target merely points to it. A set that
			// already exists is emptied and refilled, so pointers that callers hold to it stay
			// valid.
			if (!m_target)
			{
				m_output = std::make_unique<SharedImageSet>();
				m_output->setModality(Data::CT);
				m_target = m_output.get();
			}
			else
				m_target->clear();
			m_target->add(work.volume);
			m_target->gl(-1);
			m_distanceScratch = std::move(work.newScratch);
		}
		// This stands outside the rebuild branch because the CPU path produces a new label set on
		// every update, also when the volume is reused.
		if (work.newLabels)
			m_labelMap = std::move(work.newLabels);

		// The value step reads the distance from the target itself, so it must come after the
		// volume has been added and the label map stored. Running it twice on the same image would
		// treat finished values as distances.
		SyntheticCTExpressions::Coefficients c;
		c.insideDecay = p_insideDecay.value();
		c.firstOutsideDecay = p_firstOutsideDecay.value();
		c.firstOutsideAmplitude = p_firstOutsideAmplitude.value();
		c.secondOutsideDecay = p_secondOutsideDecay.value();
		c.secondOutsideAmplitude = p_secondOutsideAmplitude.value();
		if (!SyntheticCTExpressions::assignSyntheticValues(*m_labelMap, *m_target, c))
			return setStatus(logAndRefuse(Failure, kSyntheticCTFromMeshAlgorithmCategory, "The synthetic values could not be written."));
		// The status is set before the signal, so that a listener that asks for it sees the result
		// of this update.
		setStatus(Success);
		signalOutputChanged.emitSignal();
	}
}
