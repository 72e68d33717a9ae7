#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/FiniteValues.h"
#include "ct/data/GeometryUtils.h"
#include "ct/reconstruction/frontend/OuterRegionGrid.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/problems/Functional.h"
#include "ct/reconstruction/problems/LinearResidual.h"
#include "ct/reconstruction/problems/OptimizationProblem.h"
#include "ct/reconstruction/solvers/Solver.h"
#include "ct/registry/Registries.h"
#include "ct/registry/Singleton.h"

#include "host/core/Log.h"
#include "host/core/LogAndRefuse.h"
#include "host/core/Platform.h"
#include "host/core/ParamType.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlInfo.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/DataList.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/GlImage.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

namespace Ostrelan::CT
{
	namespace
	{
		const char* const kReconstructionAlgorithmCategory = "CT.ReconstructionAlgorithm";
		const char* const kNone = "none";
		/// Index of "reconSize" among the legacy geometry's parameters.
		constexpr int kLegacyReconSize = 8;
		constexpr int kDefaultVolumeSize = 512;
		constexpr int kDefaultOuterSize = 128;

		std::string joined(const std::vector<std::string>& names)
		{
			std::string text;
			for (size_t i = 0; i < names.size(); ++i)
				text += (i ? "," : "") + names[i];
			return text;
		}

		ImageDescriptorWorld cubeGrid(int size)
		{
			return ImageDescriptorWorld(ImageDescriptor(PixelType::Float, size, size, size, 1));
		}

		Eigen::Vector3d translationOf(const Eigen::Matrix4d& m) { return m.block<3, 1>(0, 3); }

		/// Why the GPU cannot hold a volume of this grid, or empty when it can. Checked before anything is
		/// allocated, so that a grid too large fails with its figures instead of a later, unrelated error.
		std::string unusableGridReason(const ImageDescriptor& grid)
		{
			if (grid.width < 1 || grid.height < 1 || grid.slices < 1)
				return "every axis needs at least one voxel";
			if (!GlImage::hasGpuForm(grid.pixelType))
				return "its pixel type has no GPU form";
			if (grid.channels < 1 || grid.channels > 4)
				return "it needs one to four channels";
			// In doubles: the product of three int axes can pass 2^64.
			const double voxels = double(grid.width) * double(grid.height) * double(grid.slices);
			const double bytes = voxels * double(grid.channels) * double(grid.typeSize());
			const std::uint64_t memory = Platform::physicalMemoryBytes();
			if (memory > 0 && bytes > double(memory))
			{
				std::ostringstream text;
				text.precision(15);
				text << "its " << voxels << " voxels would need " << bytes << " bytes, more than the " << memory
					 << " bytes of memory of this machine";
				return text.str();
			}
			const int largest = GL::getInt(grid.slices > 1 ? GL_MAX_3D_TEXTURE_SIZE : GL_MAX_TEXTURE_SIZE);
			if (largest > 0 && std::max({grid.width, grid.height, grid.slices}) > largest)
				return "the GPU holds images of at most " + std::to_string(largest) + " voxels along an axis";
			return {};
		}

		bool isUsableGrid(const ImageDescriptor& grid, const char* what)
		{
			const std::string why = unusableGridReason(grid);
			if (why.empty())
				return true;
			LOG_ERROR(kReconstructionAlgorithmCategory, "The " << what << " grid " << grid.width << " x " << grid.height << " x " << grid.slices
										<< " is refused: " << why);
			return false;
		}

		/// Reads the grid's descriptor keys from the block; true when they gave another usable grid, which
		/// then replaces the grid's descriptor (its placement stays).
		bool readGridDescriptor(const Properties* block, ImageDescriptorWorld& grid, const char* what)
		{
			ImageDescriptor read = grid.descriptor();
			read.configure(block);
			if (read.isApprox(grid.descriptor(), 64) || !isUsableGrid(read, what))
				return false;
			grid.descriptor() = read;
			return true;
		}

		/// Moves the grid to the block's "center" when that differs; true when it moved.
		bool readGridCentre(const Properties* block, ImageDescriptorWorld& grid)
		{
			Eigen::Vector3d centre;
			if (!block || !block->param("center", centre) || centre == translationOf(grid.matrixToWorld()))
				return false;
			Eigen::Matrix4d toWorld = grid.matrixToWorld();
			toWorld.block<3, 1>(0, 3) = centre;
			grid.setMatrixToWorld(toWorld);
			return true;
		}

		/// Why the grid cannot be placed in the world, or empty when it can: its matrix and its extent must be
		/// finite numbers in the GPU's 32-bit floats, its spacing positive.
		std::string unplaceableGridReason(const ImageDescriptorWorld& grid)
		{
			const auto fitsFloat = [](double v) { return std::isfinite(v) && std::abs(v) <= std::numeric_limits<float>::max(); };
			const Eigen::Matrix4d& toWorld = grid.matrixToWorld();
			for (int k = 0; k < 16; ++k)
				if (!fitsFloat(toWorld(k)))
					return "its placement in the world is not a finite matrix";
			const Eigen::Vector3d extent = grid.extent();
			for (int k = 0; k < 3; ++k)
				if (!(grid.spacing[k] > 0.0) || !fitsFloat(extent[k]))
				{
					std::ostringstream text;
					text << "its spacing (" << grid.spacing.x() << ", " << grid.spacing.y() << ", " << grid.spacing.z()
						 << ") does not give a finite positive extent";
					return text.str();
				}
			return {};
		}

		bool isIntegerType(PixelType type) { return int(type) >= 5120 && int(type) < 5126; }

		std::shared_ptr<GlImage> newGpuImage(const ImageDescriptor& grid) { return std::make_shared<GlImage>(grid); }
	}

	ReconstructionAlgorithm::ReconstructionAlgorithm(SharedImageSet& measurements, SharedImageSet* initReconstruction)
		: m_volume(cubeGrid(kDefaultVolumeSize))
		, m_outerRegion(cubeGrid(kDefaultOuterSize))
		, m_measurements(measurements)
		, m_initReconstruction(initReconstruction)
	{
		if (m_initReconstruction && m_initReconstruction->empty())
		{
			LOG_WARN(kReconstructionAlgorithmCategory, "The initial reconstruction holds no image; the default volume grid is used");
			m_initReconstruction = nullptr;
		}
		p_problem.setParamType(PropertiesDetail::TypeStringChoice);
		p_solver.setParamType(PropertiesDetail::TypeStringChoice);
		applyDefaultGrids();

		m_output = std::make_unique<SharedImageSet>();
		m_reconstruction = m_output.get();
		// The images are made when first needed, so that building the algorithm on large data costs no
		// volume memory before anything is chosen.
		m_volumeDirty = true;
		applyDisplayOptions();

		p_problem.setAttribute("values", joined(Singleton<OptimizationProblemFactory>::instance().availableTypes()) + ",none");
		onProblemChanged();
		p_problem.signalValueChanged.connect(this, [this] { onProblemChanged(); });
		p_solver.setAttribute("values", joined(Singleton<SolverFactory>::instance().availableTypes()) + ",none");
		onSolverChanged();
		p_solver.signalValueChanged.connect(this, [this] { onSolverChanged(); });
		p_regionOfInterestEnabled.signalValueChanged.connect(this, [this] { onRegionOfInterestChanged(); });

		p_problem.setAttribute("label", "Problem");
		p_solver.setAttribute("label", "Solver");
		p_regionOfInterestEnabled.setAttribute("label", "ROI");
	}

	ReconstructionAlgorithm::~ReconstructionAlgorithm()
	{
		// The solver refers to parts of its problem, and both to the output set.
		m_output.reset();
		m_solver.reset();
		m_problem.reset();
	}

	void ReconstructionAlgorithm::applyDefaultGrids()
	{
		if (m_initReconstruction)
			m_volume = m_initReconstruction->get(0)->descriptorWorld();

		double reconSize = kDefaultVolumeSize;
		ConeBeamMetadata* metadata = m_measurements.components().get<ConeBeamMetadata>();
		const bool legacy = metadata && metadata->usingLegacyGeometry();
		if (!metadata)
			LOG_ERROR(kReconstructionAlgorithmCategory, "The projections carry no cone-beam metadata; they cannot be reconstructed");
		else if (legacy)
		{
			// The legacy geometry is a plain value object: the size is written without notification.
			double& size = metadata->geometry().m_pars[kLegacyReconSize];
			if (size == 0.0)
				size = kDefaultVolumeSize;
			reconSize = size;
		}
		else
		{
			if (metadata->p_reconSize.value() == 0.0)
				metadata->p_reconSize = double(kDefaultVolumeSize);
			reconSize = metadata->p_reconSize.value();
		}
		const double cell = reconSize / m_volume.width;

		if (m_initReconstruction && m_initReconstruction->size() == 2)
		{
			m_outerRegion = m_initReconstruction->get(1)->descriptorWorld();
			p_regionOfInterestEnabled = true;
		}
		if (!m_initReconstruction)
		{
			m_volume.setSpacing(Eigen::Vector3d::Constant(cell), true);
			if (legacy)
			{
				Eigen::Matrix4d toWorld = metadata->geometry().isoMatrix().inverse();
				toWorld.block<3, 3>(0, 0).setIdentity();
				m_volume.setMatrixToWorld(toWorld);
			}
		}
		if (m_outerRegion.spacing == Eigen::Vector3d::Ones())
		{
			// Twice the volume's extent at a cell of (volume size / outer size) voxels; a volume with fewer
			// voxels than the outer grid gets one voxel per cell, never an empty cell.
			const Eigen::Vector3i volumeSize = m_volume.dimensions(), outerSize = m_outerRegion.dimensions();
			Eigen::Vector3d spacing;
			for (int k = 0; k < 3; ++k)
				spacing[k] = std::max(1, outerSize[k] > 0 ? volumeSize[k] / outerSize[k] : 1) * cell * 2.0;
			m_outerRegion.setSpacing(spacing, m_outerRegion.isMetric);
		}
	}

	bool ReconstructionAlgorithm::createCompatible(const DataList& data, Algorithm** output)
	{
		if (data.size() < 1 || data.size() > 2)
			return false;
		SharedImageSet* projections = data.getImage(Data::ImageSet, Data::XRay);
		if (!projections || !Utils::isConeBeamData(*projections))
			return false;
		SharedImageSet* volume = nullptr;
		if (data.size() == 2)
		{
			Data* other = data.get(0) == projections ? data.get(1) : data.get(0);
			volume = dynamic_cast<SharedImageSet*>(other);
			if (!volume || volume->modality() != Data::CT)
				return false;
		}
		if (output)
			*output = new ReconstructionAlgorithm(*projections, volume);
		return true;
	}

	// ---- problem and solver ----

	std::vector<std::string> ReconstructionAlgorithm::compatibleSolverChoices() const
	{
		// Without a problem (none chosen, or a name the registry does not know) no solver fits.
		std::vector<std::string> names;
		if (m_problem)
			names = Singleton<SolverFactory>::instance().compatibleTypes(*m_problem);
		names.push_back(kNone);
		return names;
	}

	void ReconstructionAlgorithm::dropSolverSilently()
	{
		SignalBlocker blocker(p_solver.signalValueChanged);
		p_solver = std::string(kNone);
		m_solver.reset();
	}

	void ReconstructionAlgorithm::onProblemChanged()
	{
		// The solver goes first, while the problem it was made for still exists.
		p_solver = std::string(kNone);
		m_solver.reset();
		if (p_problem.value() == kNone)
		{
			m_problem.reset();
			p_solver.setAttribute("values", joined(Singleton<SolverFactory>::instance().availableTypes()) + ",none");
			return;
		}

		auto projector = std::make_unique<GlCBCTProjector>(*m_reconstruction, m_measurements);
		// The projector settings carry over from one problem to the next.
		if (m_problem && m_problem->hasDataTerm())
			if (const LinearResidual* residual = m_problem->dataTerm().residual(); residual && residual->A())
			{
				Properties settings;
				residual->A()->configuration(&settings);
				projector->configure(&settings);
			}
		m_problem.reset();
		m_problem = Singleton<OptimizationProblemFactory>::instance().create(
			p_problem.value(), *m_reconstruction, std::move(projector), m_measurements);

		const std::vector<std::string> choices = compatibleSolverChoices();
		if (std::find(choices.begin(), choices.end(), p_solver.value()) == choices.end())
			p_solver = choices.front();
		p_solver.setAttribute("values", joined(choices));
	}

	void ReconstructionAlgorithm::onSolverChanged()
	{
		if (!m_problem || p_solver.value() == kNone)
		{
			// A solver named before any problem cannot be made; the reason goes to whoever gave the name
			// (the command line quotes it in its refusal), since the name itself is one the setting lists.
			if (!m_problem && p_problem.value() == kNone && p_solver.value() != kNone)
			{
				std::string problems;
				for (const std::string& name : Singleton<OptimizationProblemFactory>::instance().availableTypes())
					problems += (problems.empty() ? "" : ", ") + name;
				LOG_WARN(kReconstructionAlgorithmCategory, "No problem is chosen, and a solver works on a problem: choose \"problem\" first, as in problem=NAME solver="
															   << p_solver.value() << ", NAME being one of " << problems << ".");
			}
			dropSolverSilently();
			return;
		}
		auto& solvers = Singleton<SolverFactory>::instance();
		if (solvers.isCompatible(p_solver.value(), *m_problem))
		{
			m_solver.reset();
			m_solver = solvers.create(p_solver.value(), *m_problem);
			return;
		}
		// A name that does not fit the problem (or that no solver has) gives way to the first one that fits.
		SignalBlocker blocker(p_solver.signalValueChanged);
		const std::string first = compatibleSolverChoices().front();
		p_solver = first;
		m_solver.reset();
		if (first != kNone)
			m_solver = solvers.create(first, *m_problem);
	}

	// ---- compute and output ----

	void ReconstructionAlgorithm::compute()
	{
		setStatus(Running);
		if (!m_solver)
		{
			LOG_ERROR("", "No solver set");
			return;
		}
		// Refused before the volume is made or touched: no solver can use frames without a usable geometry.
		if (const std::string problem = GeometryUtils::projectionFramesProblem(m_measurements); !problem.empty())
		{
			LOG_ERROR(kReconstructionAlgorithmCategory, "The projections cannot be reconstructed: " << problem << ".");
			setStatus(InvalidInput);
			return;
		}
		// Grids and values are checked before the volume is made too: one NaN spreads along every ray through
		// it and would leave a volume of NaN that looks like a result.
		if (const std::string why = unplaceableGridReason(m_volume); !why.empty())
			return setStatus(logAndRefuse(InvalidInput, kReconstructionAlgorithmCategory, "The volume grid is refused: " + why + "."));
		if (p_regionOfInterestEnabled.value())
			if (const std::string why = unplaceableGridReason(m_outerRegion); !why.empty())
				return setStatus(logAndRefuse(InvalidInput, kReconstructionAlgorithmCategory, "The outer-region grid is refused: " + why + "."));
		const std::vector<int> frames = m_measurements.selection().selectedIndices(m_measurements.size(), Selection::EmptyIsAll);
		if (const std::string problem = nonFiniteFramesProblem(m_measurements, frames); !problem.empty())
			return setStatus(logAndRefuse(InvalidInput, kReconstructionAlgorithmCategory,
										  "The projections cannot be reconstructed: " + problem +
											  "; dead or saturated pixels are to be filled in pre-processing."));
		if (m_initReconstruction)
		{
			std::vector<int> all(size_t(m_initReconstruction->size()));
			for (int i = 0; i < m_initReconstruction->size(); ++i)
				all[size_t(i)] = i;
			if (const std::string problem = nonFiniteFramesProblem(*m_initReconstruction, all); !problem.empty())
				return setStatus(logAndRefuse(InvalidInput, kReconstructionAlgorithmCategory, "The initial reconstruction is refused: its " + problem + "."));
		}
		applyPendingUpdates();
		const bool solved = m_solver->solve(progress()) == CT::Status::Success;
		m_reconstruction->setModality(Data::CT);
		if (solved)
		{
			// Finite inputs can still overflow single precision in the filter or the backprojection (values
			// near 3e38), or a solver can diverge: a volume of NaN or infinity is no result.
			std::vector<int> volumes(size_t(m_reconstruction->size()));
			for (int i = 0; i < m_reconstruction->size(); ++i)
				volumes[size_t(i)] = i;
			if (const std::string problem = nonFiniteFramesProblem(*m_reconstruction, volumes); !problem.empty())
				LOG_ERROR(kReconstructionAlgorithmCategory,
						  "The reconstruction is not finite: its " << (volumes.size() == 1 ? "volume" : "volumes")
								  << problem.substr(problem.find(' '))
								  << "; the projections' values are too large for single precision or the solver diverged.");
			else
				setStatus(Success);
		}
		signalOutputChanged.emitSignal();
	}

	SharedImageSet* ReconstructionAlgorithm::reconstruction()
	{
		if (!volumeMade())
			applyPendingUpdates();
		return m_reconstruction;
	}

	OwningDataList ReconstructionAlgorithm::takeOutput()
	{
		OwningDataList list;
		if (!m_output)
			return list;
		if (!volumeMade())
			applyPendingUpdates();
		// The new owner may delete the set while the algorithm lives: it is let go then.
		m_reconstruction->signalDeleted.connect(this, [this](Data* deleted) {
			if (deleted == m_reconstruction)
				dropReconstruction();
		});
		list.add(std::move(m_output));
		return list;
	}

	bool ReconstructionAlgorithm::survivesDataDeletion(const Data* data) const
	{
		if (data && data == m_reconstruction)
			return !m_output;
		return Algorithm::survivesDataDeletion(data);
	}

	void ReconstructionAlgorithm::dropReconstruction()
	{
		if (m_output)
			return;
		m_reconstruction->signalDeleted.disconnect(this);
		Properties saved;
		configuration(&saved);
		const std::string solver = p_solver.value();

		m_output = std::make_unique<SharedImageSet>();
		m_reconstruction = m_output.get();
		m_volumeDirty = true;
		if (p_regionOfInterestEnabled.value())
			m_outerRegionDirty = true;
		applyDisplayOptions();
		// The problem and the solver refer to the old set: both are made anew on the new one. A new problem
		// first drops the solver, so the old solver never outlives the old problem.
		if (p_problem.value() != kNone)
		{
			onProblemChanged();
			if (m_problem)
				m_problem->configure(saved.subProperties("OptimizationProblem"));
			if (p_solver.value() != solver)
				p_solver = solver;
			else
				onSolverChanged();
			if (m_solver)
				m_solver->configure(&saved);
		}
		signalParametersChanged.emitSignal();
	}

	// ---- settings ----

	void ReconstructionAlgorithm::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Algorithm::configuration(properties);
		if (m_problem)
		{
			Properties* block = properties->subProperties("OptimizationProblem", true);
			block->setAttributes({{"collapsible", "true"}});
			m_problem->configuration(block);
		}
		if (m_solver)
			m_solver->configuration(properties);
		const bool twoInitialImages = m_initReconstruction && m_initReconstruction->size() == 2;
		writeGrid(*properties, "VolumeDescriptor", m_volume, m_initReconstruction != nullptr);
		writeGrid(*properties, "ROIVolumeDescriptor", m_outerRegion, twoInitialImages);
		if (!p_regionOfInterestEnabled.value())
			properties->subProperties("ROIVolumeDescriptor", true)->setAttributes({{"hidden", "true"}});
	}

	void ReconstructionAlgorithm::writeGrid(Properties& properties, const char* name, const ImageDescriptorWorld& grid,
											bool readOnly) const
	{
		Properties* block = properties.subProperties(name, true);
		grid.descriptor().configuration(block);
		// The pixel type is offered by name ("float") as well as by its code.
		block->setParamAttributes("type", pixelTypeChoiceAttributes());
		for (const char* key : {"channels", "shift", "scale", "metric"})
			block->setParamAttributes(key, "hidden: true");
		for (const char* key : {"width", "height", "slices"})
		{
			block->setParamType(key, PropertiesDetail::TypeInt);
			block->setParamAttributes(key, "min: 1");
		}
		block->setParam("center", Eigen::Vector3d(translationOf(grid.matrixToWorld())));
		if (readOnly)
			for (const char* key : {"type", "width", "height", "slices", "spacing", "center"})
				block->setParamAttributes(key, "read-only: true");
	}

	void ReconstructionAlgorithm::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// Problem before solver: the problem's change leaves "solver" at "none", so a stored solver name is
		// then a change and makes the solver for the new problem.
		Algorithm::configure(properties);
		if (m_problem)
			m_problem->configure(properties->subProperties("OptimizationProblem"));
		if (m_solver)
			m_solver->configure(properties);

		bool changed = readVolumeGrid(properties->subProperties("VolumeDescriptor"));
		bool centreMoved = false;
		changed = readOuterRegionGrid(properties->subProperties("ROIVolumeDescriptor"), centreMoved) || changed;
		if (centreMoved)
		{
			signalVolumeChanged.emitSignal();
			signalParametersChanged.emitSignal();
			return;
		}
		if (changed)
			signalVolumeChanged.emitSignal();
		signalParametersChanged.emitSignal();
	}

	bool ReconstructionAlgorithm::readVolumeGrid(const Properties* block)
	{
		bool changed = false;
		if (readGridDescriptor(block, m_volume, "volume"))
		{
			requestVolumeUpdate();
			changed = true;
		}
		if (readGridCentre(block, m_volume))
		{
			m_volumeDirty = true;
			changed = true;
		}
		return changed;
	}

	bool ReconstructionAlgorithm::readOuterRegionGrid(const Properties* block, bool& centreMoved)
	{
		bool changed = false;
		if (readGridDescriptor(block, m_outerRegion, "outer-region") && p_regionOfInterestEnabled.value())
		{
			requestRegionOfInterestUpdate();
			changed = true;
		}
		if (readGridCentre(block, m_outerRegion))
		{
			m_outerRegionDirty = true;
			centreMoved = true;
		}
		return changed;
	}

	// ---- grids and images ----

	void ReconstructionAlgorithm::setVolumeDescriptor(const ImageDescriptorWorld& descriptor, bool deferUpdate)
	{
		if (descriptor.isApprox(m_volume, 64) || !isUsableGrid(descriptor, "volume"))
			return;
		m_volume = descriptor;
		if (deferUpdate)
			m_volumeDirty = true;
		else
			requestVolumeUpdate();
		signalParametersChanged.emitSignal();
	}

	void ReconstructionAlgorithm::setOuterRegionVolumeDescriptor(const ImageDescriptorWorld& descriptor, bool deferUpdate)
	{
		if (!isUsableGrid(descriptor, "outer-region"))
			return;
		m_outerRegion = descriptor;
		if (deferUpdate)
			m_outerRegionDirty = true;
		else
			requestRegionOfInterestUpdate();
		signalParametersChanged.emitSignal();
	}

	void ReconstructionAlgorithm::onRegionOfInterestChanged()
	{
		if (p_regionOfInterestEnabled.value())
		{
			requestVolumeUpdate();
			signalVolumeChanged.emitSignal();
		}
		else if (m_reconstruction->size() > 1)
			m_reconstruction->remove(1, 1);
	}

	void ReconstructionAlgorithm::applyDisplayOptions()
	{
		auto& options = LazyInstantiatedDataComponent<DisplayOptions2d>::get(*m_reconstruction);
		options.setLevel(m_displayLevel);
		options.setWindow(m_displayWindow);
	}

	bool ReconstructionAlgorithm::volumeMade() const { return !m_reconstruction->empty(); }

	void ReconstructionAlgorithm::requestVolumeUpdate()
	{
		if (volumeMade())
			updateVolume();
		else
			m_volumeDirty = true;
	}

	void ReconstructionAlgorithm::requestRegionOfInterestUpdate()
	{
		if (volumeMade())
			updateRegionOfInterestVolume();
		else
			m_outerRegionDirty = true;
	}

	void ReconstructionAlgorithm::applyPendingUpdates()
	{
		// Rebuilding the volume rebuilds the outer region too, and clears both flags.
		if (m_volumeDirty || !volumeMade())
			updateVolume();
		if (m_outerRegionDirty && p_regionOfInterestEnabled.value())
			updateRegionOfInterestVolume();
	}

	void ReconstructionAlgorithm::updateVolume()
	{
		SharedImageSet& output = *m_reconstruction;
		if (m_initReconstruction)
		{
			if (output.empty())
				for (const auto& image : m_initReconstruction->images())
					output.add(std::shared_ptr<SharedImage>(image->clone()));
		}
		else
		{
			// The previous voxels are dropped: the solver writes its start value at the start of a run.
			std::shared_ptr<GlImage> volume = newGpuImage(m_volume.descriptor());
			if (output.empty())
				output.add(std::make_shared<SharedImage>(volume));
			else
				output.get(0)->assign(volume);
		}
		output.get(0)->setMatrixFromWorld(m_volume.matrixFromWorld());
		if (p_regionOfInterestEnabled.value())
			updateRegionOfInterestVolume();
		m_displayLevel = 0.0;
		m_displayWindow = 1.0;
		if (isIntegerType(output.get(0)->descriptor().pixelType))
		{
			SharedImage& image = *output.getShared(-1);
			image.setShift(p_shiftAndScale.value()[0]);
			image.setScale(p_shiftAndScale.value()[1]);
			// The GPU copy is the new one; the CPU copy is brought in step, so that readers of either see
			// the new value mapping.
			image.setDirtyGl();
			if (!image.sync())
				LOG_WARN(kReconstructionAlgorithmCategory, "The integer volume could not be synchronised between GPU and CPU");
			applyDisplayOptions();
		}
		output.setSelection(Selection::fromAll(output.size()));
		m_volumeDirty = false;
	}

	void ReconstructionAlgorithm::updateRegionOfInterestVolume()
	{
		if (!p_regionOfInterestEnabled.value())
			return;
		SharedImageSet& output = *m_reconstruction;
		if (output.empty())
		{
			updateVolume(); // builds the outer region as well
			return;
		}
		if (m_initReconstruction && m_initReconstruction->size() == 2)
		{
			m_outerRegionDirty = false;
			return;
		}

		const OuterRegionGrid grid = OuterRegionGrid::derive(m_volume, m_outerRegion);
		std::shared_ptr<GlImage> outer = newGpuImage(grid.descriptor.descriptor());
		if (output.size() == 1)
			output.add(std::make_shared<SharedImage>(outer));
		else
			output.get(1)->assign(outer);
		SharedImage& image = *output.get(1);
		image.setModality(Data::CT);
		ImageMath::Array<SharedImage> target(&image);
		if (!ImageMath::Scalar<float>(0.f).polyWrapper().eval(target))
			LOG_ERROR(kReconstructionAlgorithmCategory, "The outer region could not be cleared");

		// The mask leaves out the cells the volume covers: the outer region stands for the object around it.
		auto mask = std::make_shared<CroppingMask>(grid.descriptor.dimensions());
		mask->setBorder(grid.lowerBorder, grid.upperBorder);
		mask->setInverted(true);
		image.setMask(mask);
		image.setMatrixToWorld(grid.descriptor.matrixToWorld());
		output.setSelection(Selection::fromAll(output.size()));
		m_outerRegionDirty = false;
	}
}
